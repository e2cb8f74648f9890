// Restart and stop signalling.
#include <cstring>

#include "gsi_exports.h"
#include "interface_state.h"

namespace {
const char kGenericMessage[] = "generic msg";
const char kStopMessage[] = "stop signal detected";
const char kRestartAction[] = "restart";
}  // namespace

// Reads the restart flag without clearing it, so repeated calls keep giving 1.0 until
// GSI_GetUserAction takes the restart; with none pending the value is -1.0.
GSI_API void GSI_CALL GSI_GetSensorTrigger(real_T /*unused*/, real_T* value, int_T* status) {
    *value = -1.0;
    *status = kStatusOk;
    if (Interface.restartPending != 0) {
        *value = 1.0;
        *status = kStatusOk;
    }
}

GSI_API void GSI_CALL GSI_GetUserAction(real_T /*unused*/, int_T* action, int_T* status) {
    *status = kStatusOk;
    *action = 0;
    // Acknowledges a pending restart: reported once.
    if (Interface.restartPending != 0) {
        *action = 1;
        Interface.restartPending = 0;
    }
}

GSI_API void GSI_CALL GSI_GetSensorAction(int_T* flag, const char* name, int_T /*unused*/, int_T* status) {
    if (name == nullptr) {
        *flag = 0;
        *status = kStatusFailed;
        return;
    }
    *status = kStatusOk;
    *flag = 0;
    // The match is exact and case-sensitive: "restart" sets 1, while "Restart" leaves 0, still
    // with kStatusOk.
    if (std::strcmp(name, kRestartAction) == 0) *flag = 1;
}

// The generic text and kStatusFailed are the default answer, replaced only when a started run has
// a stop requested. A null message still gets the status; otherwise the buffer needs 21 bytes for
// the stop text and its terminating zero.
GSI_API void GSI_CALL GSI_GetException(int_T* status, char* message) {
    *status = kStatusFailed;
    if (message != nullptr) std::memcpy(message, kGenericMessage, sizeof kGenericMessage);
    // Before the run starts there is no timing block to ask.
    if (!iface::Started()) return;
    if (Model.timing->stopRequested != 0) {
        if (message != nullptr) std::memcpy(message, kStopMessage, sizeof kStopMessage);
        *status = kStatusStop;
    }
}
