// A started GSI library: loaded, initialised, and described by its own size
// and name queries. Everything the host knows about a model comes from here,
// and every status the library gives here is checked.
#ifndef KVO_HOST_GSI_SESSION_H
#define KVO_HOST_GSI_SESSION_H

#include <memory>
#include <string>
#include <vector>

#include "gsi_library.h"
#include "library_calls.h"
#include "library_route.h"
#include "run_guard.h"

namespace kvo {

struct TextAnswer {
    std::string text;
    int_T status = 0;
};

// Counts beyond these are taken as a broken library, not as a model: the
// host would allocate without bound (the dense Jacobian grows with the
// square of the states).
inline constexpr int_T kMaxCount = 100000;
inline constexpr int_T kMaxStates = 4096;

class GsiSession {
public:
    // Loads the library (OpenHostLibrary) and calls GSI_Initialize; throws
    // HostError (library) when it cannot be loaded, lacks an export, fails
    // a query or reports an impossible size.
    GsiSession(const std::string& path, const LibraryRouteOptions& route);
    // Unloads the library; its finalisers run as part of it, and their
    // crash is the library's.
    ~GsiSession();
    GsiSession(const GsiSession&) = delete;
    GsiSession& operator=(const GsiSession&) = delete;
    GsiSession(GsiSession&&) = delete;
    GsiSession& operator=(GsiSession&&) = delete;

    GsiLibrary& lib() { return *lib_; }
    const std::string& path() const { return path_; }

    int numInputs() const { return numInputs_; }
    int numOutputs() const { return numOutputs_; }
    int numStates() const { return numStates_; }
    int numDiscrete() const { return numDiscrete_; }
    const std::vector<std::string>& parameterNames() const { return parameterNames_; }

    // GSI_GetParameters, checked.
    std::vector<real_T> ParameterValues();
    // Applies NAME=VALUE overrides by parameter name, all or none: an unknown
    // name, a name given twice or a bad value is a usage error that lists the
    // known names.
    void ApplyParameterOverrides(const std::vector<std::string>& assignments);
    // The library's continuous states (GSI_GetX), checked; with
    // requireFinite a NaN or infinite state is a library error naming the
    // state and `when` ("at t = 0.5").
    std::vector<real_T> States(bool requireFinite, const std::string& when);

    TextAnswer VersionNumber();
    TextAnswer SourceCreator();
    TextAnswer ModelName();
    TextAnswer HostModelName();
    // The code and message of GSI_GetException.
    TextAnswer Exception();
    // Throws HostError(kLibrary) when the library runs through the bridge and
    // the bridge has failed (the server crashed, ended or broke a rule): a
    // failed status of `name` then is the library's failure, not a text it
    // does not offer or a stop it asks for. Nothing otherwise.
    void ThrowIfBridgeFailed(const char* name, const std::string& context);
    // The model's name for messages: its own, or the file's.
    std::string DisplayName();
    // GSI_Terminate; a failure is reported on standard error, as a warning.
    void Terminate();

private:
    TextAnswer Query(void (*fn)(char*, int_T*), const char* name);

    std::string path_;
    bool bridged_ = false;
    std::unique_ptr<GsiLibrary> lib_;
    int numInputs_ = 0;
    int numOutputs_ = 0;
    int numStates_ = 0;
    int numDiscrete_ = 0;
    std::vector<std::string> parameterNames_;
};

}  // namespace kvo

#endif  // KVO_HOST_GSI_SESSION_H
