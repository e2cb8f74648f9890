// The GSI library of one FMU instance, loaded privately: instances in one
// process must not share a library's statics. The direct route loads a
// private copy of the library itself; the bridge route a private copy of the
// bridge's client, with a settings file of its own beside it, so each
// instance has its own server.
#ifndef KVO_FMU_INSTANCE_LIBRARY_H
#define KVO_FMU_INSTANCE_LIBRARY_H

#include <memory>
#include <string>

#include "fmu_settings.h"
#include "gsi_library.h"

namespace kvo::fmu {

// The FMI 3 name of the platform this wrapper was built for.
const char* CurrentPlatform();

class InstanceLibrary {
public:
    // Loads the library of `settings` from resourceFolder (resources/gsi) by
    // the route fmu.ini gives for this platform. Throws std::runtime_error
    // naming what is missing (no route for the platform, a file absent, a load failure).
    InstanceLibrary(const FmuSettings& settings, const std::string& resourceFolder);
    ~InstanceLibrary();
    InstanceLibrary(const InstanceLibrary&) = delete;
    InstanceLibrary& operator=(const InstanceLibrary&) = delete;
    InstanceLibrary(InstanceLibrary&&) = delete;
    InstanceLibrary& operator=(InstanceLibrary&&) = delete;

    GsiLibrary& lib() { return *lib_; }
    bool bridged() const { return bridged_; }
    // "the library kvo_controller.dll through the bridge (server under Wine)" and the like.
    const std::string& description() const { return description_; }

private:
    std::string privateFolder_;  // the bridge route's folder of the client copy and its settings
    std::unique_ptr<GsiLibrary> lib_;
    bool bridged_ = false;
    std::string description_;
};

}  // namespace kvo::fmu

#endif  // KVO_FMU_INSTANCE_LIBRARY_H
