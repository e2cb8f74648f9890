// Names the export being called while it runs, for a crash handler to report
// (gsi-host's run_guard.h reads it from its signal handlers).
#ifndef KVO_SIM_EXPORT_SCOPE_H
#define KVO_SIM_EXPORT_SCOPE_H

namespace kvo {

class ExportScope {
public:
    explicit ExportScope(const char* name) noexcept;
    ~ExportScope();
    ExportScope(const ExportScope&) = delete;
    ExportScope& operator=(const ExportScope&) = delete;
    ExportScope(ExportScope&&) = delete;
    ExportScope& operator=(ExportScope&&) = delete;

private:
    const char* previous_;
};

template <typename Function, typename... Args>
void CallExport(const char* name, Function function, Args... args) {
    const ExportScope scope(name);
    function(args...);
}

// Calls export `name` of library `lib` with the arguments, naming it for the
// crash handler: KVO_CALL(lib, GSI_GetX, x, &status).
#define KVO_CALL(lib, name, ...) ::kvo::CallExport(#name, (lib).name, __VA_ARGS__)

// The export being called, or null. Lock-free: safe in a signal handler.
const char* CurrentExport() noexcept;

}  // namespace kvo

#endif  // KVO_SIM_EXPORT_SCOPE_H
