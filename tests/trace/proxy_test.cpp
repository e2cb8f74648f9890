// The proxy as a host sees it: it forwards every call unchanged and records
// each one exactly, in a file of its own per load.
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

#include "trace_test_support.h"
#include "trace_tools.h"

namespace kvo::trace::testing {
namespace {

[[maybe_unused]] std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

using gsi::ExportId;

std::uint64_t Bits(real_T v) { return std::bit_cast<std::uint64_t>(v); }
std::vector<std::uint64_t> Bits(const std::vector<real_T>& v) {
    std::vector<std::uint64_t> bits;
    bits.reserve(v.size());
    for (const real_T x : v) bits.push_back(Bits(x));
    return bits;
}

const real_T kSignallingNaN = std::bit_cast<real_T>(std::uint64_t{0x7FF0000000000001});
const real_T kPayloadNaN = std::bit_cast<real_T>(std::uint64_t{0xFFF800000000BEEF});
const real_T kSubnormal = std::numeric_limits<real_T>::denorm_min();

TEST(Proxy, RecordsArgumentsAndResultsBitForBit) {
    TempDir dir;
    const std::string file = dir.File("exact.gsitrace");
    real_T y[1] = {};
    real_T xdot[1] = {};
    real_T params[2] = {};
    real_T a[1] = {};
    int_T flag = -1;
    int_T status = -1;
    const real_T u[4] = {kSignallingNaN, -0.0, std::numeric_limits<real_T>::infinity(), kSubnormal};
    const real_T x[1] = {-0.0};
    const real_T newParams[2] = {kPayloadNaN, -0.0};
    {
        const auto lib = LoadProxy(KVO_GSI_LIBRARY, file);
        lib->GSI_Initialize(&status);                          // 1
        lib->GSI_SetParameters(2, newParams, &status);         // 2
        lib->GSI_GetParameters(params, &status);               // 3
        lib->GSI_GetY(kSubnormal, u, x, y, &status);           // 4
        lib->GSI_GetDX(kSubnormal, u, x, xdot, &status);       // 5
        lib->GSI_GetSensorAction(&flag, "restart", 77, &status);  // 6
        lib->GSI_GetModelName(nullptr, &status);               // 7
        real_T pu[4] = {0.0, 1.0, 0.0, 100.0};
        real_T px[1] = {0.0};
        lib->GSI_GetPartials(0.0, pu, px, a, 'A', 1, &status);  // 8
    }
    const std::vector<CallRecord> calls = ReadCalls(LoadTraceFile(file));
    ASSERT_EQ(calls.size(), 8U);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].number, i + 1);
        EXPECT_LE(calls[i].start, calls[i].end);
        if (i > 0) {
            EXPECT_LE(calls[i - 1].end, calls[i].start);
        }
    }
    EXPECT_EQ(calls[1].id, ExportId::GSI_SetParameters);
    EXPECT_EQ(calls[1].args[0].integer, 2);
    EXPECT_EQ(Bits(calls[1].args[1].in), Bits(std::vector<real_T>(newParams, newParams + 2)));
    EXPECT_EQ(Bits(calls[2].args[0].out), Bits(std::vector<real_T>(params, params + 2)));
    EXPECT_EQ(Bits(params[0]), Bits(kPayloadNaN));

    const CallRecord& getY = calls[3];
    EXPECT_EQ(Bits(getY.args[0].real), Bits(kSubnormal));
    EXPECT_EQ(Bits(getY.args[1].in), Bits(std::vector<real_T>(u, u + 4)));
    EXPECT_EQ(Bits(getY.args[2].in), Bits(std::vector<real_T>{-0.0}));
    EXPECT_EQ(Bits(getY.args[3].out), Bits(std::vector<real_T>(y, y + 1)));
    EXPECT_EQ(getY.args[4].after, 0);
    // GSI_GetDX repeats the point of GSI_GetY: the values are still there in full.
    EXPECT_EQ(Bits(calls[4].args[1].in), Bits(getY.args[1].in));
    EXPECT_EQ(Bits(calls[4].args[3].out), Bits(std::vector<real_T>(xdot, xdot + 1)));

    EXPECT_EQ(calls[5].args[1].text, "restart");
    EXPECT_EQ(calls[5].args[2].integer, 77);
    EXPECT_EQ(calls[5].args[0].after, 1);
    EXPECT_FALSE(calls[6].args[0].present);
    EXPECT_FALSE(calls[6].args[0].written);
    EXPECT_EQ(calls[6].args[1].after, 1);
    EXPECT_EQ(calls[7].args[3].out.size(), 1U);
    EXPECT_EQ(Bits(calls[7].args[3].out[0]), Bits(a[0]));
}

// The host's own pointers reach the library: an output array that is also
// the state array is written through, as without the proxy.
TEST(Proxy, PassesTheHostsPointersThrough) {
    TempDir dir;
    const auto run = [](const GsiLibrary& lib) {
        int_T status = -1;
        lib.GSI_Initialize(&status);
        real_T u[4] = {0.0, 1.0, 0.0, 100.0};
        real_T x[1] = {0.25};
        real_T y[1] = {};
        lib.GSI_GetY(0.001, u, x, y, &status);
        lib.GSI_GetDX(0.001, u, x, x, &status);  // the derivative lands on the state
        return std::vector<std::uint64_t>{Bits(x[0]), Bits(y[0]), static_cast<std::uint64_t>(status)};
    };
    const auto direct = run(*GsiLibrary::FreshCopy(KVO_GSI_LIBRARY));
    const auto traced = run(*LoadProxy(KVO_GSI_LIBRARY, dir.File("alias.gsitrace")));
    EXPECT_EQ(traced, direct);
    // The trace says the host passed one array twice, and replay does the same.
    const std::vector<std::uint8_t> trace = LoadTraceFile(dir.File("alias.gsitrace"));
    const auto calls = ReadCalls(trace);
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[2].args[3].alias, 2);
    EXPECT_EQ(ReplayTrace(trace, *GsiLibrary::FreshCopy(KVO_GSI_LIBRARY), {}).divergingCalls, 0U);
}

// A text buffer carries no length: the proxy reads a text only when the
// library wrote one, and leaves an unwritten buffer exactly as it was.
TEST(Proxy, ReadsTextsTheLibraryWroteAndLeavesOtherBuffersAlone) {
    TempDir dir;
    const std::string file = dir.File("texts.gsitrace");
    char unwritten[8];
    std::memset(unwritten, '#', sizeof unwritten);  // no terminating zero anywhere
    char hostName[8];
    std::memset(hostName, '#', sizeof hostName);
    {
        const auto lib = LoadProxy(KVO_GSI_LIBRARY, file);
        int_T status = -1;
        lib->GSI_GetParameterName(9, unwritten, &status);  // outside the table: nothing written
        lib->GSI_GetZanthModelName(hostName, &status);       // the empty text
    }
    EXPECT_EQ(std::string(unwritten, sizeof unwritten), std::string(sizeof unwritten, '#'));
    EXPECT_EQ(hostName[0], '\0');
    const auto calls = ReadCalls(LoadTraceFile(file));
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_TRUE(calls[0].args[1].present);
    EXPECT_FALSE(calls[0].args[1].written);
    EXPECT_TRUE(calls[1].args[0].written);
    EXPECT_EQ(calls[1].args[0].text, "");
    // Replay tells a buffer left alone from a text written, as the proxy does.
    EXPECT_EQ(ReplayTrace(LoadTraceFile(file), *GsiLibrary::FreshCopy(KVO_GSI_LIBRARY), {}).divergingCalls, 0U);
}

// Two loads of the proxy at once have a target each, as two loads of the
// library have a state each.
TEST(Proxy, EachLoadHasATargetOfItsOwn) {
    TempDir dir;
    const auto first = LoadProxy(KVO_GSI_LIBRARY, dir.File("first.gsitrace"));
    const auto second = GsiLibrary::FreshCopy(KVO_TRACE_PROXY);
    int_T status = -1;
    first->GSI_Initialize(&status);
    second->GSI_Initialize(&status);
    const real_T changed[2] = {1.5, 2.5};
    first->GSI_SetParameters(2, changed, &status);
    real_T values[2] = {};
    second->GSI_GetParameters(values, &status);
    EXPECT_EQ(values[0], -0.033);
    EXPECT_EQ(values[1], -8.0);
    first->GSI_GetParameters(values, &status);
    EXPECT_EQ(values[1], 2.5);
}

TEST(Proxy, EachLoadInAProcessWritesItsOwnFile) {
    TempDir dir;
    const std::string file = dir.File("run.gsitrace");
    int_T status = -1;
    {
        const auto first = LoadProxy(KVO_GSI_LIBRARY, file);
        first->GSI_Initialize(&status);
        const auto second = GsiLibrary::FreshCopy(KVO_TRACE_PROXY);  // a second load while the first is loaded
        second->GSI_Initialize(&status);
        second->GSI_Terminate(&status);
    }
    const auto third = GsiLibrary::FreshCopy(KVO_TRACE_PROXY);
    third->GSI_Terminate(&status);
    EXPECT_EQ(ReadCalls(LoadTraceFile(file)).size(), 1U);
    EXPECT_EQ(ReadCalls(LoadTraceFile(dir.File("run-2.gsitrace"))).size(), 2U);
    EXPECT_EQ(ReadCalls(LoadTraceFile(dir.File("run-3.gsitrace"))).size(), 1U);
}

// A host program that knows nothing of tracing: the proxy carries the real
// library's name, and the settings file beside it names the target and the trace.
TEST(Proxy, ReadsTheSettingsFileBesideItWhenNoVariableIsSet) {
    TempDir dir;
    const fs::path library(KVO_GSI_LIBRARY);
    fs::create_directories(dir.path() / "real");
    fs::copy_file(library, dir.path() / "real" / library.filename());
    fs::copy_file(KVO_TRACE_PROXY, dir.path() / library.filename());
    {
        std::ofstream settings(dir.path() / (library.stem().string() + ".trace.ini"));
        settings << "# what the proxy records\n"
                 << "target = real/" << library.filename().string() << "\n"
                 << "file = recorded.gsitrace\n"
                 << "flush = call\n";
    }
    for (const char* name : {"GSI_TRACE_TARGET", "GSI_TRACE_FILE", "GSI_TRACE_FLUSH", "GSI_TRACE_LOADS"}) UnsetEnv(name);
    GsiLibrary lib((dir.path() / library.filename()).string());
    int_T status = -1;
    char version[16];
    lib.GSI_Initialize(&status);
    lib.GSI_GetVersionNumber(version, &status);
    EXPECT_STREQ(version, "02.01");
    // Flushed at every call: the trace is whole while the library is still loaded.
    std::vector<std::string> notes;
    const auto calls = ReadCalls(LoadTraceFile(dir.File("recorded.gsitrace")), &notes);
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[1].args[0].text, "02.01");
    bool settingsNoted = false;
    for (const auto& note : notes) settingsNoted = settingsNoted || note.rfind("settings ", 0) == 0;
    EXPECT_TRUE(settingsNoted);
}

// A trace that cannot be written costs the host nothing: the calls are
// forwarded, with one line on standard error.
TEST(Proxy, ForwardsWhenItCannotWriteTheTrace) {
    TempDir dir;
    ::testing::internal::CaptureStderr();
    {
        const auto lib = LoadProxy(KVO_GSI_LIBRARY, dir.File("no-such-folder/run.gsitrace"));
        int_T status = -1;
        char version[16] = {};
        lib->GSI_Initialize(&status);
        EXPECT_EQ(status, 0);
        lib->GSI_GetVersionNumber(version, &status);
        EXPECT_STREQ(version, "02.01");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot write trace"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir.path() / "no-such-folder"));
}

// Settings it cannot use are named with their line, on standard error and
// in the trace; a quoted name keeps its spaces and '#'; a line too long is
// skipped whole, its tail never read as a setting.
TEST(Proxy, NamesTheSettingsItCannotUse) {
    TempDir dir;
    const fs::path proxy = dir.path() / fs::path(KVO_TRACE_PROXY).filename();
    fs::copy_file(KVO_TRACE_PROXY, proxy);
    {
        std::ofstream settings(dir.path() / (proxy.stem().string() + ".trace.ini"));
        settings << "target = " << KVO_GSI_LIBRARY << "  # the controller\nwhat is this\nflush = sometimes\n"
                 << "colour = red\nfile = \"run #1.gsitrace\"\n" << "x" << std::string(5000, ' ') << "flush = call\n";
    }
    for (const char* name : {"GSI_TRACE_TARGET", "GSI_TRACE_FILE", "GSI_TRACE_FLUSH", "GSI_TRACE_LOADS"}) UnsetEnv(name);
    ::testing::internal::CaptureStderr();
    {
        GsiLibrary lib(proxy.string());
        int_T status = -1;
        lib.GSI_Initialize(&status);
        EXPECT_EQ(status, 0);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* problem : {".trace.ini line 2: expected KEY = VALUE, not 'what is this'",
                                "flush 'sometimes' is not known", ".trace.ini line 4: unknown key 'colour' (known: target, file, flush)",
                                ".trace.ini line 6: longer than 4095 bytes, skipped whole"}) {
        EXPECT_NE(err.find(problem), std::string::npos) << problem << "\n" << err;
    }
    // The trace goes beside the settings under the quoted name, buffered (the long line's tail is no setting).
    std::vector<std::string> notes;
    const auto calls = ReadCalls(LoadTraceFile((dir.path() / "run #1.gsitrace").string()), &notes);
    EXPECT_EQ(calls.size(), 1U);
    std::size_t named = 0;
    for (const auto& note : notes) {
        for (const char* what : {"line 2", "sometimes", "line 4", "line 6"}) named += note.find(what) != std::string::npos;
        EXPECT_EQ(note.find("flush call"), std::string::npos) << note;
    }
    EXPECT_EQ(named, 4U);
}

#if !defined(_WIN32)
// What would destroy a file or never end is refused, and the calls go on:
// a settings file that is a FIFO, a trace file that is the target, the proxy
// or any other file that is no trace, a device that cannot take the trace,
// and a target that is the proxy again (a copy of it loads itself without end).
TEST(Proxy, RefusesTargetsAndTraceFilesThatWouldDestroyOrNeverEnd) {
    TempDir dir;
    const fs::path proxy = dir.path() / "p" / fs::path(KVO_TRACE_PROXY).filename();
    fs::create_directory(dir.path() / "p");
    fs::copy_file(KVO_TRACE_PROXY, proxy);
    const fs::path target = dir.path() / "target.so";
    fs::copy_file(KVO_GSI_LIBRARY, target);
    const fs::path copy = dir.path() / "copy.so";
    fs::copy_file(KVO_TRACE_PROXY, copy);
    ASSERT_EQ(mkfifo((dir.path() / "p" / (proxy.stem().string() + ".trace.ini")).c_str(), 0600), 0);
    const std::string library = ReadBytes(target), proxyBytes = ReadBytes(proxy);
    struct Case {
        const char* label;
        std::string target, file;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"the trace file is the target", target.string(), target.string(), 0, "it is the target library"},
        {"the trace file is the proxy", target.string(), proxy.string(), 0, "it is the proxy itself"},
        {"the trace file is another library", target.string(), copy.string(), 0, "is not a trace (a trace replaces only a trace)"},
        {"the trace file is a full device", target.string(), "/dev/full", 0, "cannot write trace /dev/full: No space left on device"},
        {"the target is the proxy", proxy.string(), dir.File("a.gsitrace"), 1, "it is the trace proxy itself (or a copy of it)"},
        {"the target is a copy of the proxy", copy.string(), dir.File("b.gsitrace"), 1, "it is the trace proxy itself (or a copy of it)"},
        {"the target is a FIFO", (dir.path() / "p" / (proxy.stem().string() + ".trace.ini")).string(), dir.File("c.gsitrace"), 1,
         "not an existing regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetEnv("GSI_TRACE_TARGET", c.target);
        SetEnv("GSI_TRACE_FILE", c.file);
        UnsetEnv("GSI_TRACE_LOADS");  // each case the first load: the file as named
        ::testing::internal::CaptureStderr();
        {
            GsiLibrary lib(proxy.string());
            int_T status = -1;
            lib.GSI_Initialize(&status);
            EXPECT_EQ(status, c.status);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find(".trace.ini: not a regular file"), std::string::npos) << err;
        EXPECT_EQ(ReadBytes(target), library);
        EXPECT_EQ(ReadBytes(proxy), proxyBytes);
        EXPECT_EQ(ReadBytes(copy), proxyBytes);
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
        }
    }
    for (const char* name : {"GSI_TRACE_TARGET", "GSI_TRACE_FILE", "GSI_TRACE_LOADS"}) UnsetEnv(name);
}
#endif

TEST(Proxy, WithoutItsTargetEveryCallFailsAndTheTraceSaysWhy) {
    TempDir dir;
    const std::string file = dir.File("missing.gsitrace");
    ::testing::internal::CaptureStderr();
    {
        const auto lib = LoadProxy(dir.File("no-such-library"), file);
        int_T status = 0;
        lib->GSI_Initialize(&status);
        EXPECT_EQ(status, 1);
        int_T n = 5;
        status = 0;
        lib->GSI_GetNumU(&n, &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(n, 5);  // nothing but status is written
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot load target"), std::string::npos) << err;
    std::vector<std::string> notes;
    const auto calls = ReadCalls(LoadTraceFile(file), &notes);
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].args[0].after, 1);
    bool noted = false;
    for (const auto& note : notes) noted = noted || note.find("cannot load target") != std::string::npos;
    EXPECT_TRUE(noted);
}

// Buffered: what the host did up to GSI_Terminate is on file at once, even if
// the host never unloads the library.
TEST(Proxy, BufferedTraceIsOnFileAfterTerminate) {
    TempDir dir;
    const std::string file = dir.File("buffered.gsitrace");
    const auto lib = LoadProxy(KVO_GSI_LIBRARY, file);
    TypicalRun(*lib);
    const auto calls = ReadCalls(LoadTraceFile(file));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().id, ExportId::GSI_Terminate);
}

#if !defined(_WIN32)
// A host that dies inside the library, with a trace flushed at every call:
// the trace holds every call before, and the arguments of the one it died in.
TEST(ProxyDeathTest, AHostThatCrashesInTheLibraryLeavesItsTrace) {
    TempDir dir;
    const std::string file = dir.File("crash.gsitrace");
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            const auto lib = LoadProxy(KVO_CRASHING_LIBRARY, file, "call");
            int_T status = 0;
            const real_T u[1] = {2.5};
            const real_T x[1] = {0.5};
            real_T y[1] = {};
            lib->GSI_Initialize(&status);
            lib->GSI_GetY(0.125, u, x, y, &status);
        },
        "");
    const std::vector<std::uint8_t> bytes = LoadTraceFile(file);
    TraceReader reader(bytes.data(), bytes.size());
    CallRecord call;
    std::string note;
    TraceReader::Item item;
    std::vector<TraceReader::Item> calls;
    while ((item = reader.Next(call, note)) != TraceReader::Item::End) {
        if (item != TraceReader::Item::Note) calls.push_back(item);
    }
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0], TraceReader::Item::Call);
    EXPECT_EQ(calls[1], TraceReader::Item::Unfinished);
    EXPECT_EQ(call.id, ExportId::GSI_GetY);
    EXPECT_EQ(call.args[0].real, 0.125);
    EXPECT_EQ(call.args[1].in, std::vector<real_T>{2.5});
    EXPECT_TRUE(reader.truncated());
    EXPECT_NE(reader.EndNote().find("last whole call"), std::string::npos);
}
#endif

}  // namespace
}  // namespace kvo::trace::testing
