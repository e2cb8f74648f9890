// The bridge client: exports the 28 GSI_ functions and forwards every call to
// a server process of its own that has loaded the target library.
//
// Which library: GSI_BRIDGE_TARGET, else "target" in the settings file beside
// the client, named after the client's file with the extension ".bridge"
// (gsi_bridge.so -> gsi_bridge.bridge, controller.dll -> controller.bridge).
// Which server, by the target's kind (ELF, 32-bit DLL, 64-bit DLL):
// GSI_BRIDGE_NATIVE_SERVER, GSI_BRIDGE_WIN32_SERVER or GSI_BRIDGE_WIN64_SERVER
// (keys native-server, win32-server, win64-server), else GSI_BRIDGE_SERVER or
// "server" when the program it names is of that kind or neither ELF nor PE (a
// script), else gsi-bridge-server, gsi-bridge-server.exe or
// gsi-bridge-server64.exe beside the client, else in the installed layout or
// the build tree around the client (runtime/self_path.h).
//
// The server starts at the first call. Any failure (the server cannot start,
// dies, or does not answer within the time limit) is reported once on
// standard error with its full cause; from then on every call answers status
// 1 at once and GSI_GetException gives code 1 and a short form of the cause
// that fits the 21 bytes a host's message buffer is guaranteed to hold.
//
// Guard mode (GSI_BRIDGE_GUARDS=1, or "guards = 1" in the settings file):
// guard bytes round every block in the region, and after each call one line
// on standard error per thing the library did that the host's bytes would not
// show, "gsi_bridge: guard: <export> <what>" (the forms in ReportGuards);
// with "records" in place of 1 the same finding as a record of fields for a
// program to read (protocol/guard_record.h).
// The call's results are the same as without it.
#if !defined(_WIN32)
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binary_image.h"
#include "codec.h"
#include "gsi_calls.h"
#include "number_text.h"
#include "guard_record.h"
#include "self_path.h"
#include "settings_file.h"
#include "transport.h"
#include "warm.h"
#if !defined(_WIN32)
#include "wine_command.h"
#endif
#include "wire.h"

namespace kvo::bridge {
namespace {

// How often a blocked client looks at the server process.
constexpr int kPollMillis = 20;
// GSI_GetException's text in a fault, with its zero: the interface
// guarantees the host a message buffer of 21 bytes, no more; a host that
// gives more says so (GSI_BRIDGE_FAULT_TEXT_BYTES), up to the failure's room.
constexpr std::size_t kExceptionTextBytes = 21;
constexpr std::size_t kMaxExceptionTextBytes = 4096;

// How long an unload waits for a call in another thread to give its turn back.
constexpr std::uint64_t kEndWaitMicros = 1000000;

constexpr double kDefaultTimeout = 30.0;
constexpr double kDefaultStartTimeout = 120.0;
// The longest time limit a setting may give (a day): beyond it a limit is
// no limit, and the microsecond arithmetic of the wait stays exact.
constexpr double kMaxSeconds = 86400.0;

using settings::Beside;
using settings::FileNameOf;

#if !defined(_WIN32)
// What the file at path is if it is no regular file (links followed), or
// null: a FIFO would hold the opening call until a writer comes, and a
// device would be read without end.
const char* NotARegularFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    return "not a regular file";
}
#endif

// The first bytes of a regular file; empty when it cannot be read (errno
// says why) or is no regular file, which is never opened.
std::string Head(const std::string& path, std::size_t n) {
#if !defined(_WIN32)
    if (NotARegularFile(path) != nullptr) {
        errno = EINVAL;
        return {};
    }
#endif
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string bytes(n, '\0');
    bytes.resize(std::fread(bytes.data(), 1, n, f));
    (void)std::fclose(f);
    return bytes;
}

// True for a regular file that can be opened.
bool Exists(const std::string& path) {
#if !defined(_WIN32)
    if (NotARegularFile(path) != nullptr) return false;
#endif
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) (void)std::fclose(f);
    return f != nullptr;
}

binary::ImageHeader HeaderOf(const std::string& head) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the file's bytes
    return binary::ReadImageHeader(reinterpret_cast<const unsigned char*>(head.data()), head.size());
}

std::string Environment(const char* name) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at load
    return v != nullptr ? v : "";
}

// The variable's value, else what the settings file gave; with the
// environment ignored, what the settings file gave.
std::string Overridden(const char* name, const std::string& fromFile, bool ignoreEnvironment) {
    if (ignoreEnvironment) return fromFile;
    std::string v = Environment(name);
    return v.empty() ? fromFile : v;
}

// The server programs, one per kind of target.
enum ServerKind { kNativeServer = 0, kWin32Server = 1, kWin64Server = 2, kServerKinds = 3 };

struct Settings {
    std::string file;  // the settings file looked for
    std::string folder;  // the client's folder
    std::string target;
    std::string server;                // GSI_BRIDGE_SERVER, server: for the kind it is of
    std::string servers[kServerKinds];  // one per kind
    std::string wine = "wine";
    std::string wine64;  // for a 64-bit server; empty: found at the start
    double timeout = kDefaultTimeout;
    double startTimeout = kDefaultStartTimeout;
    bool guards = false;
    bool profile = false;
    std::size_t faultTextBytes = kExceptionTextBytes;
    std::string error;  // a setting that cannot be used: every call is a fault
    bool guardRecords = false;  // the guard findings as records, not sentences
    std::string warm;  // a warm server handed to this client (warm.h), or empty
    std::vector<std::string> problems;  // lines of the settings file it skipped, said at the start
};

// A number of seconds in (0, kMaxSeconds]; else false, error saying why.
bool Seconds(const std::string& name, const std::string& text, double& seconds, std::string& error) {
    if (text.empty()) return true;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // NaN fails both comparisons; inf, 1e400 (inf) and 1e30 the second.
    if (end == text.c_str() || *end != '\0' || !(v > 0) || !(v <= kMaxSeconds)) {
        error = name + "=" + text.substr(0, 40) + " is not a number of seconds above 0 and at most " + ExactNumber(kMaxSeconds);
        return false;
    }
    seconds = v;
    return true;
}

// The server kind a settings-file key names, or -1.
int ServerKey(const std::string& key) {
    static const char* const kKeys[kServerKinds] = {"native-server", "win32-server", "win64-server"};
    for (int k = 0; k < kServerKinds; ++k) {
        if (key == kKeys[k]) return k;
    }
    return -1;
}

// The bytes a host's message buffer holds, if it says: 21 to 4096.
void FaultTextBytes(const std::string& text, Settings& s) {
    if (text.empty()) return;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || n < kExceptionTextBytes || n > kMaxExceptionTextBytes) {
        s.error = "fault-text-bytes=" + text.substr(0, 40) + " is not a number of bytes from 21 to 4096";
    } else {
        s.faultTextBytes = n;
    }
}

// Read at load: the environment, then the settings file for what it leaves open.
Settings ReadSettings() {
    Settings s;
    const std::string self = ClientModulePath();
    s.folder = settings::DirectoryOf(self);
    s.file = Beside(s.folder, settings::StemOf(self) + ".bridge");
    std::string timeout;
    std::string startTimeout;
    std::string guards;
    std::string faultText;
    std::string environment;
    static const char* const kServerVariables[kServerKinds] = {"GSI_BRIDGE_NATIVE_SERVER", "GSI_BRIDGE_WIN32_SERVER",
                                                               "GSI_BRIDGE_WIN64_SERVER"};
    // The one settings reader (settings/settings_file.h): '#' comments,
    // quotes, problems with the file and line, no wait on a FIFO.
    const settings::SettingsFile file = settings::ReadSettingsFile(
        s.file, {"target", "server", "native-server", "win32-server", "win64-server", "wine", "wine64", "timeout",
                 "start-timeout", "guards", "fault-text-bytes", "environment"});
    s.problems = file.problems;
    for (const settings::Setting& setting : file.settings) {
        const std::string& key = setting.key;
        const std::string& value = setting.value;
        if (key == "target") s.target = Beside(s.folder, value);
        else if (key == "server") s.server = Beside(s.folder, value);
        else if (key == "wine") s.wine = value;
        else if (key == "wine64") s.wine64 = value;
        else if (key == "fault-text-bytes") faultText = value;
        else if (key == "timeout") timeout = value;
        else if (key == "start-timeout") startTimeout = value;
        else if (key == "guards") guards = value;
        else if (key == "environment") environment = value;
        if (const int k = ServerKey(key); k >= 0) s.servers[k] = Beside(s.folder, value);
    }
    // "environment = ignore": the settings file alone decides (a program
    // that loads private copies of the client, each with its own file,
    // must not have them redirected by variables it happens to carry).
    if (!environment.empty() && environment != "use" && environment != "ignore") {
        s.error = "environment=" + environment.substr(0, 40) + " is neither use nor ignore";
    }
    const bool ignore = environment == "ignore";
    s.target = Overridden("GSI_BRIDGE_TARGET", s.target, ignore);
    s.server = Overridden("GSI_BRIDGE_SERVER", s.server, ignore);
    for (int k = 0; k < kServerKinds; ++k) s.servers[k] = Overridden(kServerVariables[k], s.servers[k], ignore);
    s.wine = Overridden("GSI_BRIDGE_WINE", s.wine, ignore);
    s.wine64 = Overridden("GSI_BRIDGE_WINE64", s.wine64, ignore);
    timeout = Overridden("GSI_BRIDGE_TIMEOUT", timeout, ignore);
    startTimeout = Overridden("GSI_BRIDGE_START_TIMEOUT", startTimeout, ignore);
    guards = Overridden("GSI_BRIDGE_GUARDS", guards, ignore);
    s.guards = guards == "1" || guards == "records";
    s.guardRecords = guards == "records";
    s.profile = !ignore && Environment("GSI_BRIDGE_PROFILE") == "1";
    faultText = Overridden("GSI_BRIDGE_FAULT_TEXT_BYTES", faultText, ignore);
#if !defined(_WIN32)
    // A warm server is for the one client loaded next: it is taken out of
    // the environment, so that no later load (nor a program started from
    // here) sees it.
    if (!ignore) s.warm = Environment(kWarmServerVariable);
    if (!s.warm.empty()) unsetenv(kWarmServerVariable);  // NOLINT(concurrency-mt-unsafe): at load, as the reads above
#endif
    FaultTextBytes(faultText, s);
    if (Seconds("timeout", timeout, s.timeout, s.error)) Seconds("start-timeout", startTimeout, s.startTimeout, s.error);
    return s;
}

// What a target file is, from its first bytes: which server serves it.
ServerKind KindOf(const std::string& head) {
    const binary::ImageHeader h = HeaderOf(head);
    if (h.format == binary::Format::kElf) return kNativeServer;
    if (h.IsPe32PlusX64()) return kWin64Server;
    return kWin32Server;  // a 32-bit DLL, or a file the 32-bit server names the fault of
}

// Whether the program at path may serve targets of that kind: a program of
// that kind, or one that is neither ELF nor PE (a script that starts one).
bool ServesKind(const std::string& path, ServerKind kind) {
    const binary::ImageHeader h = HeaderOf(Head(path, binary::kHeadBytes));
    if (h.format != binary::Format::kElf && !h.IsWindowsImage()) return true;
    return KindOf(Head(path, binary::kHeadBytes)) == kind;
}

// Profile mode (GSI_BRIDGE_PROFILE=1, for measuring the bridge): each call
// timed on both sides with the cycle counter (which the processor keeps
// alike on every core), and the region's cache lines each side writes and
// reads counted from the call's layout; one summary on standard error when
// the client is unloaded.
class Profile {
public:
    void Begin() {
        cycles0_ = Cycles();
        micros0_ = MonotonicMicros();
    }

    void Add(const Region& r, const gsi::ExportInfo& entry, bool fast, std::uint64_t t0, std::uint64_t t1, std::uint64_t t2,
             std::uint64_t t3) {
        ++calls_;
        fast_ += fast ? 1 : 0;
        const std::uint64_t at[8] = {t0, t1, r.stamps[0], r.stamps[1], r.stamps[2], r.stamps[3], t2, t3};
        // cppcheck-suppress useStlAlgorithm ; seven differences of neighbours
        for (int k = 0; k < 7; ++k) phase_[k] += static_cast<double>(static_cast<std::int64_t>(at[k + 1] - at[k]));
        if (fast) {
            // cppcheck-suppress useStlAlgorithm ; one more line in each direction
            for (double& n : lines_) n += 1;  // the request's line and the reply's, one each way
            return;
        }
        // The general form: the word's line, the arguments' lines, and each
        // span's lines in the arena; back, the reply's line and what the
        // library may write (a text result's count lies in the arguments).
        std::vector<std::uint32_t> written{offsetof(Region, requestSeq) / 64};
        std::vector<std::uint32_t> answered{offsetof(Region, replySeq) / 64};
        const auto span = [](std::vector<std::uint32_t>& set, std::uint64_t from, std::uint64_t bytes) {
            for (std::uint64_t line = from / 64; bytes != 0 && line <= (from + bytes - 1) / 64; ++line) set.push_back(static_cast<std::uint32_t>(line));
        };
        span(written, offsetof(Region, args), sizeof(WireArg) * static_cast<unsigned>(entry.argCount));
        for (int i = 0; i < entry.argCount; ++i) {
            const WireArg& w = r.args[i];
            if (w.offset == kNull) continue;
            const bool text = entry.args[i].kind == gsi::ArgKind::TextOut;
            if (!text) span(written, kHeaderBytes + std::uint64_t{w.offset}, w.bytes);
            if (gsi::IsWritten(entry.args[i].kind)) span(answered, kHeaderBytes + std::uint64_t{w.offset}, text ? kTextBound : w.bytes);
            if (text) span(answered, offsetof(Region, args) + sizeof(WireArg) * static_cast<unsigned>(i), sizeof(WireArg));
        }
        for (std::vector<std::uint32_t>* set : {&written, &answered}) {
            std::sort(set->begin(), set->end());
            set->erase(std::unique(set->begin(), set->end()), set->end());
        }
        lines_[0] += static_cast<double>(written.size());   // the client writes, the server reads
        lines_[1] += static_cast<double>(written.size());
        lines_[2] += static_cast<double>(answered.size());  // the server writes, the client reads
        lines_[3] += static_cast<double>(answered.size());
    }

    void Report() const {
        if (calls_ == 0) return;
        const auto cycles = static_cast<double>(Cycles() - cycles0_);
        const double nsPerCycle = cycles > 0 ? static_cast<double>(MonotonicMicros() - micros0_) * 1000.0 / cycles : 0;
        const auto n = static_cast<double>(calls_);
        char text[640];
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): a fixed format of numbers
        (void)std::snprintf(text, sizeof text,
                      "gsi_bridge-profile: %llu calls (%llu in the fast form), %.3f ns a cycle; mean ns a call: "
                      "client encode %.0f, to the server %.0f, server decode %.0f, library %.0f, server encode %.0f, "
                      "to the client %.0f, client decode %.0f; cache lines a call: client writes %.2f, server reads %.2f, "
                      "server writes %.2f, client reads %.2f\n",
                      static_cast<unsigned long long>(calls_), static_cast<unsigned long long>(fast_), nsPerCycle,
                      phase_[0] / n * nsPerCycle, phase_[1] / n * nsPerCycle, phase_[2] / n * nsPerCycle, phase_[3] / n * nsPerCycle,
                      phase_[4] / n * nsPerCycle, phase_[5] / n * nsPerCycle, phase_[6] / n * nsPerCycle, lines_[0] / n, lines_[1] / n,
                      lines_[2] / n, lines_[3] / n);
        (void)std::fputs(text, stderr);
    }

private:
    std::uint64_t cycles0_ = 0;
    std::uint64_t micros0_ = 0;
    std::uint64_t calls_ = 0;
    std::uint64_t fast_ = 0;
    double phase_[7] = {};
    double lines_[4] = {};
};

// Guard findings reported by this client: a server whose library wrote
// where it must not is not used again.
unsigned g_guardFindings = 0;

class Client {
public:
    Client() : settings_(ReadSettings()) {
#if !defined(_WIN32)
        pthread_atfork(nullptr, nullptr, [] { AfterForkInChild(); });
#endif
    }

    // Unloading the client, or the host's exit, which may come while another
    // thread of the host waits in a call: the server is ended first, which
    // ends that call within a look at the server; then, once the call has
    // given its turn back, the region and the channel can go. A call that
    // does not give it back within the bound (its thread was ended, as a
    // Windows process's exit does) leaves them in place.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&&) = delete;
    Client& operator=(Client&&) = delete;
    ~Client() {
        if (settings_.profile) profile_.Report();
        if (adopted_) GiveBackWarm();
        transport_.EndServer();
        if (!turn_.LockWithin(kEndWaitMicros)) {
            transport_.Abandon();
            return;
        }
        closed_ = true;  // a call that still comes answers 1 and touches nothing
        turn_.Unlock();
    }

    void Call(gsi::ExportId id, const gsi::ArgValue* values) {
        // Calls from several threads of a host take turns; a thread waiting
        // for its turn blocks.
        const TurnLock::Held held(turn_);
        const gsi::ExportInfo& entry = gsi::ExportOf(id);
        // The common case first, with nothing on its way but the copies: a
        // running server, a call in the fast form with the sizes it needs.
        if (started_ && fault_.empty() && !closed_ && !forked_ && !settings_.guards && !settings_.profile) {
            FastPlan& plan = sizes_.Plan(id);
            Region& r = *transport_.region();
            if (plan.fast && EncodeFast(id, r.request, plan, values)) {
                if (!RoundTrip(static_cast<std::uint32_t>(id), entry.name)) return FaultAnswer(entry, values);
                DecodeFastReply(id, r.reply, plan, values);
                sizes_.Follow<true>(entry, r);
                return;
            }
        }
        CallInFull(entry, values);
    }

    // A host's exports' calls, whatever the state: the first (which starts
    // the server), after a fault, in the general form, asking the sizes
    // first, in guard or profile mode. Kept out of the common case's way.
#if defined(__GNUC__)
    [[gnu::noinline]]
#endif
    void CallInFull(const gsi::ExportInfo& entry, const gsi::ArgValue* values) {
        const gsi::ExportId id = entry.id;
        if (closed_) {
            if (auto* status = static_cast<int_T*>(values[gsi::StatusIndex(entry)].pointer)) *status = 1;
            return;
        }
        if (forked_ && fault_.empty()) {
            Fail("a child of the host made by fork(): the server serves the parent only", "forked child");
        }
        if (!started_) Start();
        if (!fault_.empty()) return FaultAnswer(entry, values);
        Region& r = *transport_.region();
        const std::uint64_t t0 = settings_.profile ? Cycles() : 0;
        // The sizes are asked only when a call's extents need them and the
        // client does not know them (at the start, and after a call that may
        // change them): a trace of the library then holds no query the host
        // did not make itself, as long as the host asks the sizes first.
        if (!sizes_.Knows(entry)) {
            if (!RoundTrip(kQuerySizes | kGeneralForm, "the size queries")) return FaultAnswer(entry, values);
            sizes_.SetAll(FromWire(r.sizes));
        }
        const auto code = static_cast<std::uint32_t>(id);
        // The fast form, in the request's own line; else the general form.
        FastPlan& plan = sizes_.Plan(id);
        const bool fast = !settings_.guards && plan.fast && EncodeFast(id, r.request, plan, values);
        if (!fast && !EncodeRequest(r, entry, values, sizes_.Sizes(), held_, CopyTolerant, settings_.guards ? &guards_ : nullptr)) {
            Fail(std::string("the arguments of ") + entry.name + " do not fit the bridge's shared region (" +
                     std::to_string(kArenaBytes >> 20U) + " MiB)",
                 "args too big");
            return FaultAnswer(entry, values);
        }
        const std::uint64_t t1 = settings_.profile ? Cycles() : 0;
        if (!RoundTrip(fast ? code : code | kGeneralForm, entry.name)) return FaultAnswer(entry, values);
        const std::uint64_t t2 = settings_.profile ? Cycles() : 0;
        if (fast) DecodeFastReply(id, r.reply, plan, values);
        else if (!DecodeGeneral(r, entry, values)) return FaultAnswer(entry, values);
        sizes_.Follow(entry, r, fast);
        if (settings_.profile) profile_.Add(r, entry, fast, t0, t1, t2, Cycles());
    }

    // A child made by fork() shares the parent's region and pipes: a call of
    // its own would be served in the parent's library state and would put
    // the parent's call numbers out of step. So once a server is started,
    // the child lets go of it and every call in the child is a fault (before
    // that, the child starts a server of its own, as the library's state is
    // still the fresh one). Only the forking thread lives on in the child: a
    // turn another thread held is given up.
#if !defined(_WIN32)
    static void AfterForkInChild();
#endif

private:
    // The general form's results back into the host's memory, after the
    // guard mode's look; false after a fault (a text without its end).
    bool DecodeGeneral(Region& r, const gsi::ExportInfo& entry, const gsi::ArgValue* values) {
        if (settings_.guards) ReportGuards(r, entry, values);
        if (!DecodeReply(r, entry, values)) {
            Fail(std::string("the library's text of ") + entry.name + " overran: no end within " + std::to_string(kTextBound) +
                     " bytes (in-process it would have written past the host's buffer)",
                 "text overrun");
            transport_.Kill();
            return false;
        }
        if (entry.id == gsi::ExportId::GSI_GetPartials) FollowPartials(r, entry, values);
        return true;
    }

    // The request written (its data in the request's line or in args and
    // the arena): publishes it under code, wakes the server if it waits, and
    // waits for the reply. False after a fault.
    bool RoundTrip(std::uint32_t code, const char* call) {
        Region& r = *transport_.region();
        const std::uint32_t seq = ++seq_ & 0xffffffU;
        StoreFenced(r.requestSeq, CallWord(seq, code));
        // Looked at before it is taken: the line the spinning server has just
        // read is not taken back from it when it is not waiting.
        if (LoadFenced(r.serverWaiting) != 0 && Exchange(r.serverWaiting, 0) != 0) transport_.WakeServer();
        if (!Answered(r, CallWord(seq, 0))) {
            std::string cause;
            const char* brief = nullptr;
            if (!AwaitReply(seq, settings_.timeout, call, cause, brief)) {
                Fail(cause, brief);
                return false;
            }
        }
        if (Load(r.state) == kFailed) {
            Fail(r.failure, "server failed");
            return false;
        }
        return true;
    }

    // The server program for a target of kind: see the file's head comment.
    // Empty when none is found, tried then says where it was looked for.
    std::string ServerFor(ServerKind kind, std::string& tried) const {
        if (!settings_.servers[kind].empty()) return settings_.servers[kind];
        if (!settings_.server.empty() && ServesKind(settings_.server, kind)) return settings_.server;
        const self::Partner* const kPartners[kServerKinds] = {&self::partners::kNativeServer, &self::partners::kWin32Server,
                                                              &self::partners::kWin64Server};
        const self::Partner& partner = *kPartners[kind];
        const std::string beside = Beside(settings_.folder, FileNameOf(partner.installed));
        tried = beside;
        // Then from the client's real file: a client linked under a host's
        // name into another folder still finds its installed server.
        return Exists(beside) ? beside : self::FindPartner(partner, &tried);
    }

#if !defined(_WIN32)
    // The command that runs a 64-bit Windows program (wine_command.h).
    [[nodiscard]] std::string Wine64() const { return Wine64Command(settings_.wine64, settings_.wine, Environment("PATH")); }
#endif

    void Start() {
        started_ = true;
        for (const std::string& problem : settings_.problems) {
            (void)std::fputs(("gsi_bridge: " + problem + " (skipped)\n").c_str(), stderr);
        }
        if (!settings_.error.empty()) return Fail(settings_.error, "bad setting");
        const std::string& target = settings_.target;
        if (target.empty()) return Fail("no target library: set GSI_BRIDGE_TARGET, or target= in " + settings_.file, "no target");
#if !defined(_WIN32)
        if (const char* what = NotARegularFile(target)) {
            return Fail("cannot read the target " + target + ": " + what + ", not a library", "bad target");
        }
#endif
        errno = 0;
        const std::string head = Head(target, binary::kHeadBytes);
        if (head.empty()) {
            return Fail("cannot read the target " + target + ": " + (errno != 0 ? SystemText(errno) : "empty file"), "bad target");
        }
        const ServerKind kind = KindOf(head);
#if !defined(_WIN32)
        if (StartWarm(kind, target)) return;
#endif
        std::string tried;
        const std::string server = ServerFor(kind, tried);
#if !defined(_WIN32)
        if (const char* what = server.empty() ? nullptr : NotARegularFile(server)) {
            return Fail("the bridge server " + server + " is " + what + ", not a program", "no server");
        }
#endif
        const std::string serverHead = server.empty() ? std::string() : Head(server, binary::kHeadBytes);
        if (serverHead.empty()) {
            static const char* const kVariables[kServerKinds] = {"GSI_BRIDGE_NATIVE_SERVER", "GSI_BRIDGE_WIN32_SERVER",
                                                                 "GSI_BRIDGE_WIN64_SERVER"};
            return Fail("the bridge server " + (server.empty() ? "was not found (looked at " + tried + ")" : server + " was not found") +
                            ": set " + kVariables[kind],
                        "no server");
        }
        std::vector<std::string> command;
#if !defined(_WIN32)
        if (HeaderOf(serverHead).IsWindowsImage()) command.push_back(KindOf(serverHead) == kWin64Server ? Wine64() : settings_.wine);
#endif
        command.push_back(server);
        std::string error;
        std::string cause;
        const char* brief = nullptr;
        bool spawned = false;
        const bool answered = SpawnAndAwait(command, target, kind, spawned, error, cause, brief);
        if (!spawned) return Fail(error, "no server");
        Region& r = *transport_.region();
        if (Load(r.state) == kFailed) {  // the server said why, whether it then ended or not
            transport_.Kill();
            return Fail(r.failure, "load failed");
        }
        if (!answered) return Fail("the server did not start (" + cause + ")", "not started");
        if (Load(r.state) != kReady) {
            transport_.Kill();
            return Fail(r.failure, "load failed");
        }
        sizes_.Forget();
        seq_ = 1;
        if (settings_.profile) profile_.Begin();
    }

    // Starts command and waits for the server's first answer: true once it
    // answered; spawned false (with error) when it could not be started.
    bool SpawnAndAwait(const std::vector<std::string>& command, const std::string& target, ServerKind kind, bool& spawned,
                       std::string& error, std::string& cause, const char*& brief) {
        for (int attempt = 1;; ++attempt) {
            spawned = transport_.Start(command, target, kind == kNativeServer, error);
            if (spawned && settings_.profile) Store(transport_.region()->profile, 1);
            const bool answered = spawned && AwaitReply(1, settings_.startTimeout, "start-up", cause, brief);
            transport_.Forget();
#if !defined(_WIN32)
            if (attempt == 1 && spawned && !answered && kind != kNativeServer && EndedInWine(brief)) {
                transport_.Discard();
                continue;
            }
#endif
            return answered;
        }
    }

#if !defined(_WIN32)
    // Wine now and then ends a program in its start-up before a line of the
    // program's own has run (while a prefix's services come up): a Windows
    // server that ended so, without having taken the region (no process id
    // of its own in it, nothing said), is started once more.
    bool EndedInWine(const char* brief) const {
        Region& r = *transport_.region();
        return brief != nullptr && std::strcmp(brief, "server ended") == 0 && Load(r.serverPid) == 0 && Load(r.state) != kFailed;
    }
#endif

#if !defined(_WIN32)
    // Publishes a request of code whose data is written, and waits for its
    // answer within seconds; false with why when it did not come.
    bool Ask(std::uint32_t code, double seconds, const char* call, std::string& cause, const char*& brief) {
        Region& r = *transport_.region();
        const std::uint32_t seq = ++seq_ & 0xffffffU;
        StoreFenced(r.requestSeq, CallWord(seq, code | kGeneralForm));
        if (LoadFenced(r.serverWaiting) != 0 && Exchange(r.serverWaiting, 0) != 0) transport_.WakeServer();
        return AwaitReply(seq, seconds, call, cause, brief);
    }

    // Takes over the warm server the tool that started this process handed
    // to it (warm.h), and has it load the target: true once that is done or
    // has failed (as a start of its own would), false when there is none for
    // this kind of target (then a server of its own is started).
    bool StartWarm(ServerKind kind, const std::string& target) {
        WarmHandles h;
        int handedKind = -1;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,cert-err34-c): numbers the tool wrote, each checked by its use
        if (std::sscanf(settings_.warm.c_str(), "%d,%d,%d,%d,%d,%d,%ld", &handedKind, &h.region, &h.toServer, &h.fromServer, &h.errors,
                        &h.pidfd, &h.pid) != 7 ||
            handedKind != kind || target.size() >= kTextBound) {
            return false;
        }
        std::string error;
        if (!transport_.Adopt(h, error)) return false;
        adopted_ = true;
        Region& r = *transport_.region();
        seq_ = SeqOf(Load(r.replySeq));
        std::memcpy(Arena(&r), target.c_str(), target.size() + 1);
        r.args[0] = WireArg{0, 0, static_cast<std::uint32_t>(target.size() + 1)};
        if (settings_.profile) Store(r.profile, 1);
        std::string cause;
        const char* brief = nullptr;
        const bool answered = Ask(kLoadLibrary, settings_.startTimeout, "start-up", cause, brief);
        const std::uint32_t state = Load(r.state);
        if (state == kFailed || (answered && state != kReady)) {  // the server said why
            transport_.Kill();
            Fail(r.failure, "load failed");
        } else if (!answered) {
            Fail("the server did not start (" + cause + ")", "not started");
        }
        sizes_.Forget();
        if (settings_.profile) profile_.Begin();
        return true;
    }

    // A warm server goes back to the tool that keeps it once its library is
    // unloaded and what it left looked at (warm.h); after any fault or guard
    // finding of this use, or when that look fails, it is ended and never
    // serves again. Nothing is said either way: a cold server would have
    // ended here without a word.
    void GiveBackWarm() {
        if (forked_ || closed_ || !turn_.LockWithin(0)) {
            if (!forked_) transport_.Kill();
            return;
        }
        std::string cause;
        const char* brief = nullptr;
        // The same library is loaded ahead for the next client, most often a
        // run of the same tool.
        Region& r = *transport_.region();
        const std::string& target = settings_.target;
        const bool ahead = target.size() < kTextBound;
        if (ahead) std::memcpy(Arena(&r), target.c_str(), target.size() + 1);
        r.args[0] = WireArg{0, 0, ahead ? static_cast<std::uint32_t>(target.size() + 1) : 0U};
        const bool clean = fault_.empty() && g_guardFindings == 0 && Ask(kRecycle, settings_.timeout, "the unload", cause, brief) &&
                           Load(r.state) == kIdle;
        if (!clean) transport_.Kill();
        turn_.Unlock();
    }
#else
    static bool StartWarm(ServerKind /*kind*/, const std::string& /*target*/) { return false; }
    void GiveBackWarm() {}
#endif

    // Most answers come within the first looks at the reply's word, before
    // any clock is read.
    static bool Answered(Region& r, std::uint32_t word) {
        for (unsigned looks = 0; looks < kLooksBeforeClock; ++looks) {
            if (Load(r.replySeq) == word) return true;
        }
        return false;
    }

    // Spins for the reply word seq, then spins yielding the CPU, for as long
    // as the transport says; false when it has not come.
    bool Spin(Region& r, std::uint32_t seq, std::uint64_t start) {
        const std::uint64_t spin = transport_.SpinMicros();
        bool yielded = false;
        for (unsigned spins = 0;; ++spins) {
            if (Load(r.replySeq) == seq) return true;
            if ((spins & kLooksPerClock) != kLooksPerClock) continue;
            const std::uint64_t spun = MonotonicMicros() - start;
            if (spun >= spin) return false;
            if (spun < kClientPureSpinMicros) continue;
            // Slow: most likely the server waits for this CPU. Said where it
            // can see it when it next waits for a call, and the CPU given up.
            if (!yielded) {
                yielded = true;
                const int cpu = CurrentCpu();
                if (cpu >= 0) Store(r.clientCpu, static_cast<std::uint32_t>(cpu) + 1U);
            }
            YieldCpu();
        }
    }

    // Waits for the answer to call seq: spins briefly, then blocks, looking
    // at the server process between wake-ups and giving up at the time limit.
    bool AwaitReply(std::uint32_t number, double seconds, const char* call, std::string& cause, const char*& brief) {
        Region& r = *transport_.region();
        const std::uint32_t seq = CallWord(number, 0);
        const std::uint64_t start = MonotonicMicros();
        if (Spin(r, seq, start)) return true;
        const auto limit = static_cast<std::uint64_t>(seconds * 1e6);
        for (;;) {
            StoreFenced(r.clientWaiting, 1);
            if (LoadFenced(r.replySeq) == seq) {
                Store(r.clientWaiting, 0);
                return true;
            }
            std::string how;
            if (!transport_.Alive(how)) {
                if (Load(r.replySeq) == seq) return true;  // it answered, then ended
                const bool crashed = Load(r.state) == kCrashed;
                cause = crashed ? std::string(r.failure) : how + " in " + call;
                brief = crashed ? "lib crashed" : "server ended";
                return false;
            }
            const std::uint64_t waited = MonotonicMicros() - start;
            if (waited >= limit) {
                transport_.Kill();
                cause = std::string("no answer from ") + call + " within " + ExactNumber(seconds) + " s: the server was stopped";
                brief = "no answer";
                return false;
            }
            const std::uint64_t left = (limit - waited) / 1000U + 1U;
            transport_.Block(left < kPollMillis ? static_cast<int>(left) : kPollMillis);
            Store(r.clientWaiting, 0);
        }
    }

    // Guard mode, after the call and before the results go back: each guard
    // byte changed, each input byte changed (outside any argument that may
    // write it), each text byte written after the zero, as one line:
    //   <export> wrote <arg>[<i>] beyond its <n> element(s)
    //   <export> wrote byte <k> before <arg>
    //   <export> wrote byte <k> of the text <arg>, past its room of 4096 bytes
    //   <export> wrote byte <k> before the text <arg>
    //   <export> wrote the text <arg> past its zero, up to byte <k>
    //   <export> changed its input <arg>[<i>] from <was> to <now>   (a text in: at byte <i>)
    // Only the farthest changed byte of each guard is named.
    void ReportGuards(Region& r, const gsi::ExportInfo& entry, const gsi::ArgValue* values) const {
        const unsigned char* const arena = Arena(&r);
        for (int b = 0; b < guards_.count; ++b) ReportBlock(r, entry, guards_.blocks[b], settings_.guardRecords);
        for (int i = 0; i < entry.argCount; ++i) {
            const WireArg& w = r.args[i];
            const gsi::ArgKind kind = entry.args[i].kind;
            if (w.offset == kNull || values[i].pointer == nullptr) continue;
            if (kind == gsi::ArgKind::TextOut && w.bytes != 0) {
                std::uint32_t last = 0;
                for (std::uint32_t k = w.bytes; k < kTextBound; ++k) {
                    if (arena[w.offset + k] != kTextFill) last = k;
                }
                if (last != 0) Guard(entry, gsi::GuardKind::kPastZero, entry.args[i].name, last, 0, settings_.guardRecords);
            }
            // A span beyond the sizes may reach past the host's array: it is not read again.
            if ((kind == gsi::ArgKind::RealsIn || kind == gsi::ArgKind::TextIn) && !BeyondSizes(entry, i, values, sizes_.Sizes())) {
                ReportInput(r, entry, i, static_cast<const unsigned char*>(values[i].pointer), settings_.guardRecords);
            }
        }
    }

    static void Guard(const gsi::ExportInfo& entry, gsi::GuardKind kind, const char* arg, std::uint64_t index, std::uint64_t count, bool record,
                      double was = 0.0, double now = 0.0) {
        const gsi::GuardRecord g{kind, entry.name, arg, index, count, was, now};
        const std::string line = record ? std::string(gsi::kGuardRecordPrefix) + gsi::GuardRecordFields(g) + "\n"
                                        : std::string(gsi::kGuardTextPrefix) + entry.name + " " + gsi::GuardSentence(g) + "\n";
        (void)std::fputs(line.c_str(), stderr);
        ++g_guardFindings;
    }

    // The guards on both sides of one block.
    static void ReportBlock(Region& r, const gsi::ExportInfo& entry, const GuardLayout::Block& block, bool record) {
        const unsigned char* const arena = Arena(&r);
        // How far out the farthest changed byte of a guard lies (1: next to the block), 0 for none.
        const auto reach = [&](std::uint32_t from, bool after) {
            for (std::uint32_t k = kGuardBytes; k > 0; --k) {
                if (arena[after ? from + k - 1 : from - k] != kGuardFill) return k;
            }
            return std::uint32_t{0};
        };
        const gsi::ArgInfo& front = entry.args[block.front];
        const gsi::ArgInfo& back = entry.args[block.back];
        const bool text = back.kind == gsi::ArgKind::TextOut;
        if (const std::uint32_t k = reach(block.begin, false); k != 0) {
            Guard(entry, text ? gsi::GuardKind::kBeforeText : gsi::GuardKind::kBefore, front.name, k, 0, record);
        }
        const std::uint32_t k = reach(block.end, true);
        if (k == 0) return;
        if (text) {
            return Guard(entry, gsi::GuardKind::kTextRoom, back.name, kTextBound + k - 1, kTextBound, record);
        }
        const WireArg& w = r.args[block.back];
        const std::size_t element = std::max<std::size_t>(gsi::ElementSize(back.kind), 1);
        const std::size_t count = w.bytes / element;
        Guard(entry, gsi::GuardKind::kBeyond, back.name, (block.end - w.offset + k - 1) / element, count, record);
    }

    // A const input the library changed: its first changed element.
    static void ReportInput(Region& r, const gsi::ExportInfo& entry, int i, const unsigned char* host, bool record) {
        const unsigned char* const arena = Arena(&r);
        const WireArg& w = r.args[i];
        for (std::uint32_t k = 0; k < w.bytes; ++k) {
            if (arena[w.offset + k] == host[k] || MayWrite(r, entry, w.offset + k)) continue;
            if (entry.args[i].kind == gsi::ArgKind::TextIn) {
                return Guard(entry, gsi::GuardKind::kInputText, entry.args[i].name, k, 0, record);
            }
            const std::uint32_t at = k - k % std::uint32_t{sizeof(real_T)};
            real_T was = 0;
            real_T now = 0;
            std::memcpy(&was, host + at, sizeof was);
            std::memcpy(&now, arena + w.offset + at, sizeof now);
            return Guard(entry, gsi::GuardKind::kInput, entry.args[i].name, at / sizeof(real_T), 0, record, was, now);
        }
    }

    // Whether an argument the library may write spans arena byte at (an
    // input that overlaps an output in the host changes with it).
    static bool MayWrite(const Region& r, const gsi::ExportInfo& entry, std::uint32_t at) {
        for (int j = 0; j < entry.argCount; ++j) {
            const WireArg& w = r.args[j];
            if (gsi::IsWritten(entry.args[j].kind) && w.offset != kNull && at >= w.offset && at - w.offset < w.bytes) return true;
        }
        return false;
    }

    // Which matrices the library holds, from its status as it wrote it in the
    // arena (the host's copy may hold another argument's bytes there).
    void FollowPartials(const Region& r, const gsi::ExportInfo& entry, const gsi::ArgValue* values) {
        const gsi::Selection s = gsi::SelectionOf(entry, values);
        held_.After(sizes_.Sizes(), s.which, s.compute, WrittenStatus(r, entry));
    }

    // The full cause goes to standard error; GSI_GetException gives the
    // brief form, "bridge: " and at most 12 characters, or to a host that
    // said its buffer holds more, the full cause cut to that.
    void Fail(const std::string& cause, const char* brief) {
        fault_ = cause.empty() ? "the server failed" : cause;
        const std::string line = "gsi_bridge: " + fault_ + "\n";
        (void)std::fputs(line.c_str(), stderr);
        const std::size_t room = settings_.faultTextBytes;
        exceptionText_ = room > kExceptionTextBytes ? ("bridge: " + fault_).substr(0, room - 1)
                                                    : (std::string("bridge: ") + (brief != nullptr ? brief : "fault")).substr(0, kExceptionTextBytes - 1);
    }

    void FaultAnswer(const gsi::ExportInfo& entry, const gsi::ArgValue* values) const {
        if (auto* status = static_cast<int_T*>(values[gsi::StatusIndex(entry)].pointer)) *status = 1;
        if (entry.id != gsi::ExportId::GSI_GetException) return;
        if (auto* message = static_cast<char*>(values[1].pointer)) {
            std::memcpy(message, exceptionText_.c_str(), exceptionText_.size() + 1);
        }
    }

    TurnLock turn_;
    bool forked_ = false;
    bool closed_ = false;
    bool adopted_ = false;  // serving through a warm server taken over (warm.h)
    Settings settings_;
    Transport transport_;
    bool started_ = false;
    std::string fault_;
    std::string exceptionText_;
    std::uint32_t seq_ = 1;
    SizeMirror sizes_;
    gsi::HeldMatrices held_;
    Profile profile_;
    GuardLayout guards_;
};

Client g_client;  // NOLINT(cert-err58-cpp): one client per load, its settings read at load

#if !defined(_WIN32)
void Client::AfterForkInChild() {
    g_client.turn_.ResetAfterFork();
    if (!g_client.started_) return;
    g_client.forked_ = true;
    g_client.transport_.LetGoAfterFork();
}
#endif

}  // namespace

template <class... A>
void Forward(gsi::ExportId id, A... args) {
    gsi::ArgValue values[gsi::kMaxArgs] = {};
    gsi::PackArgs(values, args...);
    g_client.Call(id, values);
}

}  // namespace kvo::bridge

KVO_GSI_DEFINE_FORWARDING_EXPORTS(kvo::bridge::Forward)
