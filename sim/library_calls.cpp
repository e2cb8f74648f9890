/*
 * Wraps calls into the library so that a failed status or a bad state becomes a HostError naming
 * the export. BridgeFault throws nothing itself and only sorts out whose fault an exception text
 * describes.
 */
#include "library_calls.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "export_scope.h"
#include "run_error.h"
#include "sim_text.h"

namespace kvo {

void RequireSuccess(int_T status, const char* exportName, const std::string& context) {
    if (status != 0) {
        throw HostError(ExitCode::kLibrary,
                        std::string(exportName) + " failed with status " + std::to_string(status) + context);
    }
}

std::vector<real_T> ReadStates(GsiLibrary& lib, int nx, bool requireFinite, const std::string& when) {
    // One spare entry: the array carries no length.
    std::vector<real_T> x(static_cast<std::size_t>(nx) + 1, 0.0);
    int_T status = 0;
    KVO_CALL(lib, GSI_GetX, x.data(), &status);
    const std::string tail = when.empty() ? std::string() : " " + when;
    RequireSuccess(status, "GSI_GetX", tail);
    // Leaves exactly nx entries. Thanks to the spare one, the library got a usable pointer even
    // for nx = 0.
    x.pop_back();
    for (std::size_t i = 0; requireFinite && i < x.size(); ++i) {
        if (!std::isfinite(x[i])) {
            throw HostError(ExitCode::kLibrary, "GSI_GetX returned " + SignalLabel('x', static_cast<int>(i)) + " = " +
                                                    ExactNumber(x[i]) + tail + ": a state must be a finite number");
        }
    }
    return x;
}

std::string BridgeFault(const GsiLibrary& lib) {
    constexpr std::string_view kBridgeMark = "bridge: ";
    std::vector<char> text(65536, '\0');
    int_T status = 0;
    KVO_CALL(lib, GSI_GetException, &status, text.data());
    // The search stops one short of the buffer's end, so a text without a terminator is not read
    // past it.
    const std::string answer(text.data(), strnlen(text.data(), text.size() - 1));
    // Status 1 alone may be the library's own exception; the prefix must match too. "bridge: exit"
    // gives "exit".
    if (status != 1 || answer.compare(0, kBridgeMark.size(), kBridgeMark) != 0) return {};
    return answer.substr(kBridgeMark.size());
}

}  // namespace kvo
