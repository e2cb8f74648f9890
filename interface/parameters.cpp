// Parameter access: read, name and overwrite the model's tunable parameters.
#include <cstring>

#include "gsi_exports.h"
#include "interface_state.h"

GSI_API void GSI_CALL GSI_GetParameters(real_T* values, int_T* status) {
    values[0] = ModelParameters[0];
    values[1] = ModelParameters[1];
    *status = kStatusOk;
}

GSI_API void GSI_CALL GSI_GetParameterName(int_T index, char* name, int_T* status) {
    // Only the three entries of the name table are ever read.
    if (name == nullptr || index < 0 || index >= kNumParameterNames) {
        *status = kStatusFailed;
        return;
    }
    const char* const text = parameterNames[index];
    std::memcpy(name, text, std::strlen(text) + 1);
    *status = kStatusOk;
}

GSI_API void GSI_CALL GSI_SetParameters(int_T count, const real_T* values, int_T* status) {
    // A count the parameters cannot hold changes nothing.
    if (count < 0 || count > kNumParameters) {
        *status = kStatusFailed;
        return;
    }
    for (int_T i = 0; i < count; ++i) ModelParameters[i] = values[i];
    *status = kStatusOk;
}
