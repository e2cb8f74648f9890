// A started GSI library: loaded, initialised, and described by its own size
// and name queries. Everything the host knows about a model comes from here.
#ifndef KVO_HOST_GSI_SESSION_H
#define KVO_HOST_GSI_SESSION_H

#include <memory>
#include <string>
#include <vector>

#include "gsi_library.h"

namespace kvo {

struct TextAnswer {
    std::string text;
    int_T status = 0;
};

class GsiSession {
public:
    // Loads the library and calls GSI_Initialize; throws HostError (library)
    // when it cannot be loaded or lacks an export.
    explicit GsiSession(const std::string& path);

    GsiLibrary& lib() { return *lib_; }
    const std::string& path() const { return path_; }

    int numInputs() const { return numInputs_; }
    int numOutputs() const { return numOutputs_; }
    int numStates() const { return numStates_; }
    int numDiscrete() const { return numDiscrete_; }
    const std::vector<std::string>& parameterNames() const { return parameterNames_; }

    std::vector<real_T> ParameterValues();
    // Applies NAME=VALUE overrides by parameter name, all or none: an unknown
    // name or a bad value is a usage error that lists the known names.
    void ApplyParameterOverrides(const std::vector<std::string>& assignments);
    // The library's continuous states (GSI_GetX).
    std::vector<real_T> States();

    TextAnswer VersionNumber();
    TextAnswer SourceCreator();
    TextAnswer ModelName();
    TextAnswer HostModelName();
    // The code and message of GSI_GetException.
    TextAnswer Exception();

private:
    TextAnswer Query(void (*fn)(char*, int_T*));

    std::string path_;
    std::unique_ptr<GsiLibrary> lib_;
    int numInputs_ = 0;
    int numOutputs_ = 0;
    int numStates_ = 0;
    int numDiscrete_ = 0;
    std::vector<std::string> parameterNames_;
};

// "u0", "x1", "y2": the library reports no signal names.
std::string SignalLabel(char kind, int index);

}  // namespace kvo

#endif  // KVO_HOST_GSI_SESSION_H
