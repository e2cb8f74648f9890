// What an FMU state costs (the FMI 3 Co-Simulation wrapper over the native
// controller, 1 ms communication steps): saving one, its serialized size,
// and restoring it, after runs of 0.01 s, 0.1 s and 1 s. A state is the
// journal of the run replayed into a fresh load, so saving stays flat and
// restoring grows with the run before it. With KVO_FMU_STATE_BENCH_WIN32
// naming a win32 build (and a Wine prefix), the same restore of the DLL
// through the bridge, whose fresh load is a new server under Wine.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "fmi3Functions.h"
#include "gsi_library.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;
constexpr const char* kToken = "{bench}";

struct Fmi3 {
    void* handle = dlopen(KVO_FMI3_WRAPPER, RTLD_NOW | RTLD_LOCAL);
    template <typename T>
    T* Get(const char* name) const {
        return reinterpret_cast<T*>(dlsym(handle, name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): the platform gives untyped addresses
    }
    fmi3InstantiateCoSimulationTYPE* instantiate = Get<fmi3InstantiateCoSimulationTYPE>("fmi3InstantiateCoSimulation");
    fmi3EnterInitializationModeTYPE* enter = Get<fmi3EnterInitializationModeTYPE>("fmi3EnterInitializationMode");
    fmi3ExitInitializationModeTYPE* exit = Get<fmi3ExitInitializationModeTYPE>("fmi3ExitInitializationMode");
    fmi3SetFloat64TYPE* set = Get<fmi3SetFloat64TYPE>("fmi3SetFloat64");
    fmi3DoStepTYPE* step = Get<fmi3DoStepTYPE>("fmi3DoStep");
    fmi3GetFMUStateTYPE* getState = Get<fmi3GetFMUStateTYPE>("fmi3GetFMUState");
    fmi3SetFMUStateTYPE* setState = Get<fmi3SetFMUStateTYPE>("fmi3SetFMUState");
    fmi3FreeFMUStateTYPE* freeState = Get<fmi3FreeFMUStateTYPE>("fmi3FreeFMUState");
    fmi3SerializedFMUStateSizeTYPE* size = Get<fmi3SerializedFMUStateSizeTYPE>("fmi3SerializedFMUStateSize");
    fmi3SerializeFMUStateTYPE* serialize = Get<fmi3SerializeFMUStateTYPE>("fmi3SerializeFMUState");
    fmi3FreeInstanceTYPE* free = Get<fmi3FreeInstanceTYPE>("fmi3FreeInstance");
};
const Fmi3& Api() {
    static const Fmi3 api;
    return api;
}

// The win32 build for the bridged route, or empty.
std::string Win32Build() {
    const char* folder = std::getenv("KVO_FMU_STATE_BENCH_WIN32");  // NOLINT(concurrency-mt-unsafe): read before any thread
    return folder != nullptr ? folder : "";
}

// An unpacked FMU's resources/ for the controller (the .so, or the DLL
// through the bridge), made once each.
std::vector<std::string>& Folders() {
    static std::vector<std::string> folders;
    return folders;
}
std::string MakeResources(bool bridged) {
    std::string pattern = (fs::temp_directory_path() / "kvo-state-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path gsi = fs::path(pattern) / "resources" / "gsi";
    fs::create_directories(gsi);
    const std::string library = bridged ? Win32Build() + "/kvo_controller.dll" : std::string(KVO_DEFAULT_GSI_LIBRARY);
    fs::copy_file(library, gsi / fs::path(library).filename());
#if defined(KVO_BRIDGE_CLIENT)
    if (bridged) {
        fs::copy_file(KVO_BRIDGE_CLIENT, gsi / "gsi_bridge.so");
        fs::copy_file(Win32Build() + "/bridge/gsi-bridge-server.exe", gsi / "gsi-bridge-server.exe");
    }
#endif
    std::ofstream(gsi / "fmu.ini") << "library = " << fs::path(library).filename().string()
                                   << "\nfmi_version = 3\nmodel_identifier = m\ninstantiation_token = " << kToken
                                   << "\nnum_inputs = 4\nnum_outputs = 1\nnum_states = 1\nnum_parameters = 2\n"
                                   << "tunable_parameters = 1\nroute.x86_64-linux = " << (bridged ? "bridge" : "direct") << "\n";
    if (Folders().empty()) {
        std::atexit([] {
            for (const std::string& f : Folders()) fs::remove_all(f);
        });
    }
    Folders().push_back(pattern);
    return (fs::path(pattern) / "resources").string();
}
const std::string& Resources(bool bridged) {
    static const std::string direct = MakeResources(false);
    if (!bridged) return direct;
    static const std::string bridge = MakeResources(true);
    return bridge;
}

// An instance run for `steps` communication steps of 1 ms with u1 = 1.
fmi3Instance RunFor(long steps, bool bridged = false) {
    const Fmi3& f = Api();
    fmi3Instance i = f.instantiate("bench", kToken, Resources(bridged).c_str(), false, false, false, false, nullptr, 0, nullptr, nullptr, nullptr);
    if (i == nullptr || f.enter(i, false, 0.0, 0.0, false, 0.0) != fmi3OK) std::abort();
    const fmi3ValueReference u1 = 2;
    const double one = 1.0;
    f.set(i, &u1, 1, &one, 1);
    f.exit(i);
    for (long k = 0; k < steps; ++k) {
        bool event = false, terminate = false, early = false;
        double last = 0.0;
        f.step(i, static_cast<double>(k) * 1e-3, 1e-3, true, &event, &terminate, &early, &last);
    }
    return i;
}

void SaveState(benchmark::State& st) {
    const Fmi3& f = Api();
    fmi3Instance i = RunFor(st.range(0));
    fmi3FMUState state = nullptr;
    for (auto _ : st) {
        f.getState(i, &state);  // into the same state, as a master saving every step does
    }
    std::size_t size = 0;
    f.size(i, state, &size);
    st.counters["serialized_bytes"] = static_cast<double>(size);
    f.freeState(i, &state);
    f.free(i);
}

void SerializeState(benchmark::State& st) {
    const Fmi3& f = Api();
    fmi3Instance i = RunFor(st.range(0));
    fmi3FMUState state = nullptr;
    f.getState(i, &state);
    std::size_t size = 0;
    f.size(i, state, &size);
    std::vector<fmi3Byte> bytes(size);
    for (auto _ : st) {
        f.serialize(i, state, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(bytes.data());
    }
    f.freeState(i, &state);
    f.free(i);
}

void Restore(benchmark::State& st, bool bridged) {
    const Fmi3& f = Api();
    fmi3Instance i = RunFor(st.range(0), bridged);
    fmi3FMUState state = nullptr;
    f.getState(i, &state);
    bool event = false, terminate = false, early = false;
    double last = 0.0;
    for (auto _ : st) {
        // One step on, so that the restore is a real one (fresh load and replay).
        st.PauseTiming();
        f.step(i, static_cast<double>(st.range(0)) * 1e-3, 1e-3, true, &event, &terminate, &early, &last);
        st.ResumeTiming();
        if (f.setState(i, state) != fmi3OK) st.SkipWithError("fmi3SetFMUState failed");
    }
    f.freeState(i, &state);
    f.free(i);
}
void RestoreState(benchmark::State& st) { Restore(st, false); }
void RestoreStateThroughTheBridge(benchmark::State& st) { Restore(st, true); }

bool RegisterAll() {
    if (Api().handle == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", KVO_FMI3_WRAPPER);
        return false;
    }
    for (auto* b : {benchmark::RegisterBenchmark("SaveState", SaveState), benchmark::RegisterBenchmark("SerializeState", SerializeState),
                    benchmark::RegisterBenchmark("RestoreState", RestoreState)}) {
        b->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
    }
#if defined(KVO_BRIDGE_CLIENT)
    if (!Win32Build().empty()) {
        benchmark::RegisterBenchmark("RestoreStateThroughTheBridge", RestoreStateThroughTheBridge)
            ->Arg(10)
            ->Arg(1000)
            ->Unit(benchmark::kMillisecond);
    }
#endif
    return true;
}

}  // namespace

bench::Program bench::BenchProgram() { return {false, RegisterAll, nullptr}; }

}  // namespace kvo
