#include "gsi_session.h"

#include <array>
#include <cstring>

#include "arguments.h"
#include "host_error.h"

namespace kvo {
namespace {

// Texts come back without a length: a generous zeroed buffer, cut at its end.
constexpr std::size_t kTextBufferSize = 4096;
// Sizes beyond this are taken as a broken library, not as a model.
constexpr int_T kMaxCount = 100000;

int_T Count(void (*query)(int_T*, int_T*), const char* name) {
    int_T count = 0;
    int_T status = 0;
    query(&count, &status);
    if (status != 0) throw HostError(ExitCode::kLibrary, std::string(name) + " failed with status " + std::to_string(status));
    if (count < 0 || count > kMaxCount) {
        throw HostError(ExitCode::kLibrary, std::string(name) + " reported an impossible count " + std::to_string(count));
    }
    return count;
}

}  // namespace

std::string SignalLabel(char kind, int index) {
    std::string label = std::to_string(index);
    label.insert(label.begin(), kind);
    return label;
}

GsiSession::GsiSession(const std::string& path) : path_(path) {
    try {
        lib_ = std::make_unique<GsiLibrary>(path);
    } catch (const GsiLoadError& e) {
        throw HostError(ExitCode::kLibrary, e.what());
    }
    int_T status = 0;
    lib_->GSI_Initialize(&status);
    if (status != 0) throw HostError(ExitCode::kLibrary, "GSI_Initialize failed with status " + std::to_string(status));
    numInputs_ = Count(lib_->GSI_GetNumU, "GSI_GetNumU");
    numOutputs_ = Count(lib_->GSI_GetNumY, "GSI_GetNumY");
    numStates_ = Count(lib_->GSI_GetNumX, "GSI_GetNumX");
    numDiscrete_ = Count(lib_->GSI_GetNumDiscX, "GSI_GetNumDiscX");
    const int_T numParameters = Count(lib_->GSI_GetNumParameters, "GSI_GetNumParameters");
    for (int_T i = 0; i < numParameters; ++i) {
        std::array<char, kTextBufferSize> buffer{};
        lib_->GSI_GetParameterName(i, buffer.data(), &status);
        buffer.back() = '\0';
        if (status != 0) {
            throw HostError(ExitCode::kLibrary, "GSI_GetParameterName(" + std::to_string(i) +
                                                    ") failed with status " + std::to_string(status));
        }
        parameterNames_.emplace_back(buffer.data());
    }
}

std::vector<real_T> GsiSession::ParameterValues() {
    // One spare entry: the values array carries no length.
    std::vector<real_T> values(parameterNames_.size() + 1, 0.0);
    int_T status = 0;
    lib_->GSI_GetParameters(values.data(), &status);
    values.pop_back();
    return values;
}

void GsiSession::ApplyParameterOverrides(const std::vector<std::string>& assignments) {
    if (assignments.empty()) return;
    std::vector<real_T> values = ParameterValues();
    for (const std::string& assignment : assignments) {
        const auto [name, text] = SplitAssignment(assignment, "param");
        std::size_t index = 0;
        while (index < parameterNames_.size() && parameterNames_[index] != name) ++index;
        if (index == parameterNames_.size()) {
            std::string known;
            for (const auto& n : parameterNames_) known += (known.empty() ? "" : ", ") + n;
            throw UsageError("--param: unknown parameter '" + name + "'; the library's parameters are: " +
                             (known.empty() ? "(none)" : known));
        }
        values[index] = ParseFiniteReal(text, "--param " + name);
    }
    int_T status = 0;
    lib_->GSI_SetParameters(static_cast<int_T>(values.size()), values.data(), &status);
    if (status != 0) throw HostError(ExitCode::kLibrary, "GSI_SetParameters failed with status " + std::to_string(status));
}

std::vector<real_T> GsiSession::States() {
    std::vector<real_T> x(static_cast<std::size_t>(numStates_) + 1, 0.0);
    int_T status = 0;
    lib_->GSI_GetX(x.data(), &status);
    x.pop_back();
    return x;
}

TextAnswer GsiSession::Query(void (*fn)(char*, int_T*)) {
    std::array<char, kTextBufferSize> buffer{};
    TextAnswer answer;
    fn(buffer.data(), &answer.status);
    buffer.back() = '\0';
    answer.text = buffer.data();
    return answer;
}

TextAnswer GsiSession::VersionNumber() { return Query(lib_->GSI_GetVersionNumber); }
TextAnswer GsiSession::SourceCreator() { return Query(lib_->GSI_GetSourceCreator); }
TextAnswer GsiSession::ModelName() { return Query(lib_->GSI_GetModelName); }
TextAnswer GsiSession::HostModelName() { return Query(lib_->GSI_GetZanthModelName); }

TextAnswer GsiSession::Exception() {
    std::array<char, kTextBufferSize> buffer{};
    TextAnswer answer;
    lib_->GSI_GetException(&answer.status, buffer.data());
    buffer.back() = '\0';
    answer.text = buffer.data();
    return answer;
}

}  // namespace kvo
