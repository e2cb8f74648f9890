// Start-up, identity and size queries, and the end of the run.
#include <cstring>

#include "gsi_exports.h"
#include "interface_state.h"

InterfaceState Interface;

namespace {
const char kVersion[] = "02.01";
const char kSourceCreator[] = "ZEMRIK/KVO";
const char kModelName[] = "kvo_controller";

// Copies a fixed text with its terminating zero; a null buffer gets nothing and kStatusFailed.
template <std::size_t N>
void CopyText(char* buffer, const char (&text)[N], int_T success, int_T* status) {
    if (buffer == nullptr) {
        *status = kStatusFailed;
        return;
    }
    std::memcpy(buffer, text, N);
    *status = success;
}
}  // namespace

GSI_API void GSI_CALL GSI_GetVersionNumber(char* version, int_T* status) {
    CopyText(version, kVersion, kStatusOk, status);
}

GSI_API void GSI_CALL GSI_GetSourceCreator(char* creator, int_T* status) {
    CopyText(creator, kSourceCreator, kStatusOk, status);
}

GSI_API void GSI_CALL GSI_Initialize(int_T* status) {
    if (iface::Started()) return;  // the run starts once; status is left as the host had it

    InitNonFinites(static_cast<int_T>(sizeof(real_T)));
    // The two double infinities become large finite values for the rest of the run.
    MinusInfValue = -1e37;
    InfValue = 1e37;

    RegisterModel();
    Model.derivatives = StateDerivatives;
    Model.sizes.continuousStateCount = 1;
    Model.timing->taskTime[0] = 0.0;
    InitializeSizes();
    InitializeSampleTimes();
    Model.timing->majorTimeStep = 1;
    iface::StartSchedule();
    Model.timing->stopRequested = 0;
    StartModel();

    Interface.initialized = 1;
    *status = kStatusOk;
}

GSI_API void GSI_CALL GSI_Terminate(int_T* status) { *status = kStatusOk; }

GSI_API void GSI_CALL GSI_GetIndex(int_T* index, int_T* status) {
    *index = 0;
    *status = kStatusOk;
}

GSI_API void GSI_CALL GSI_GetZanthModelName(char* name, int_T* status) {
    if (name != nullptr) {
        const std::size_t n = std::strlen(Interface.hostModelName) + 1;
        std::memcpy(name, Interface.hostModelName, n);
    }
    *status = kStatusFailed;
}

GSI_API void GSI_CALL GSI_GetErrorTol(int_T /*unused*/, int_T* status) { *status = kStatusFailed; }

GSI_API void GSI_CALL GSI_GetModelName(char* name, int_T* status) { CopyText(name, kModelName, kStatusOk, status); }

GSI_API void GSI_CALL GSI_GetNumU(int_T* count, int_T* status) { iface::GetNumU(count, status); }

GSI_API void GSI_CALL GSI_GetNumY(int_T* count, int_T* status) { iface::GetNumY(count, status); }

GSI_API void GSI_CALL GSI_GetNumX(int_T* count, int_T* status) { iface::GetNumX(count, status); }

GSI_API void GSI_CALL GSI_GetNumDiscX(int_T* count, int_T* status) {
    *count = 1;
    *status = kStatusOk;
}

GSI_API void GSI_CALL GSI_GetNumParameters(int_T* count, int_T* status) {
    *count = kNumParameters;
    *status = kStatusOk;
}
