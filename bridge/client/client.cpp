// The bridge client: exports the 28 GSI_ functions and forwards every call to
// a server process of its own that has loaded the target library.
//
// Which library: GSI_BRIDGE_TARGET, else "target" in the settings file beside
// the client, named after the client's file with the extension ".bridge"
// (gsi_bridge.so -> gsi_bridge.bridge, controller.dll -> controller.bridge).
// Which server: GSI_BRIDGE_SERVER, else "server" in the settings file, else
// gsi-bridge-server.exe (a DLL) or gsi-bridge-server (a native library)
// beside the client, else in the installed layout or the build tree around
// the client (runtime/self_path.h).
//
// The server starts at the first call. Any failure (the server cannot start,
// dies, or does not answer within the time limit) is reported once on
// standard error; from then on every call answers status 1 at once and
// GSI_GetException gives code 1 and the cause.
//
// Guard mode (GSI_BRIDGE_GUARDS=1, or "guards = 1" in the settings file):
// guard bytes round every block in the region, and after each call one line
// on standard error per thing the library did that the host's bytes would not
// show, "gsi_bridge: guard: <export> <what>" (the forms in ReportGuards).
// The call's results are the same as without it.
#if !defined(_WIN32)
#include <pthread.h>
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
#include "settings_file.h"
#include "gsi_calls.h"
#include "self_path.h"
#include "transport.h"
#include "wire.h"

namespace kvo::bridge {
namespace {

// How long the client spins for a reply before it blocks.
constexpr std::uint64_t kClientSpinMicros = 50;
// How often a blocked client looks at the server process.
constexpr int kPollMillis = 20;
// GSI_GetException's text in a fault, with its zero: hosts give buffers of
// no stated length, sized for the library's own texts.
constexpr std::size_t kExceptionTextBytes = 80;

// How long an unload waits for a call in another thread to give its turn back.
constexpr std::uint64_t kEndWaitMicros = 1000000;

constexpr double kDefaultTimeout = 30.0;
constexpr double kDefaultStartTimeout = 120.0;

// The shortest text that reads back as v.
std::string Shortest(double v) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, v);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

using settings::Beside;
using settings::FileNameOf;

// The first bytes of a file; empty when it cannot be read (errno says why).
std::string Head(const std::string& path, std::size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string bytes(n, '\0');
    bytes.resize(std::fread(bytes.data(), 1, n, f));
    (void)std::fclose(f);
    return bytes;
}

bool Exists(const std::string& path) {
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

struct Settings {
    std::string file;  // the settings file looked for
    std::string folder;  // the client's folder
    std::string target;
    std::string server;
    std::string wine = "wine";
    double timeout = kDefaultTimeout;
    double startTimeout = kDefaultStartTimeout;
    bool guards = false;
    std::vector<std::string> problems;  // lines of the settings file it skipped, said at the start
    std::string invalid;  // a setting that leaves the bridge unusable: every call fails with it
};

// Read at load: the environment, then the settings file for what it leaves
// open (settings/settings_file.h: key = value, '#' comments, quotes).
Settings ReadSettings() {
    Settings s;
    const std::string self = ClientModulePath();
    s.folder = settings::DirectoryOf(self);
    s.file = Beside(s.folder, settings::StemOf(self) + ".bridge");
    settings::SettingsFile file =
        settings::ReadSettingsFile(s.file, {"target", "server", "wine", "timeout", "start-timeout", "guards"});
    s.problems = std::move(file.problems);
    // Each value with where it came from, for a message about it.
    struct Value {
        std::string text;
        std::string origin;
    };
    const auto take = [&](const char* key, const char* variable) {
        if (const std::string v = Environment(variable); !v.empty()) return Value{v, variable};
        if (const settings::Setting* found = file.Find(key)) {
            return Value{found->value, s.file + " line " + std::to_string(found->line) + ": " + key};
        }
        return Value{};
    };
    const Value target = take("target", "GSI_BRIDGE_TARGET");
    const Value server = take("server", "GSI_BRIDGE_SERVER");
    const Value wine = take("wine", "GSI_BRIDGE_WINE");
    const Value timeout = take("timeout", "GSI_BRIDGE_TIMEOUT");
    const Value startTimeout = take("start-timeout", "GSI_BRIDGE_START_TIMEOUT");
    const Value guards = take("guards", "GSI_BRIDGE_GUARDS");
    // Paths in the file are relative to its folder; a variable's as given.
    const auto path = [&](const Value& v) { return v.origin.rfind("GSI_", 0) == 0 ? v.text : Beside(s.folder, v.text); };
    s.target = path(target);
    s.server = path(server);
    if (!wine.text.empty()) s.wine = wine.text;
    s.guards = guards.text == "1";
    if (!guards.text.empty() && guards.text != "0" && guards.text != "1") {
        s.problems.push_back(guards.origin + ": " + settings::Quote(guards.text) + " is not 0 or 1: guards off");
    }
    std::string why;
    if (!timeout.text.empty() && !settings::ParseSeconds(timeout.text, s.timeout, why)) s.invalid = timeout.origin + ": " + why;
    if (!startTimeout.text.empty() && !settings::ParseSeconds(startTimeout.text, s.startTimeout, why) && s.invalid.empty()) {
        s.invalid = startTimeout.origin + ": " + why;
    }
    return s;
}

// Calls from several threads of a host take turns.
class SpinLock {
public:
    explicit SpinLock(std::uint32_t& word) : word_(word) {
        while (Exchange(word_, 1) != 0) CpuRelax();
    }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
    SpinLock(SpinLock&&) = delete;
    SpinLock& operator=(SpinLock&&) = delete;
    ~SpinLock() { Store(word_, 0); }

private:
    std::uint32_t& word_;
};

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
        transport_.EndServer();
        const std::uint64_t until = MonotonicMicros() + kEndWaitMicros;
        for (unsigned spins = 0; Exchange(lock_, 1) != 0; ++spins) {
            if ((spins & 63U) == 63U && MonotonicMicros() >= until) {
                transport_.Abandon();
                return;
            }
            CpuRelax();
        }
        closed_ = true;  // a call that still comes answers 1 and touches nothing
        Store(lock_, 0);
    }

    void Call(gsi::ExportId id, const gsi::ArgValue* values) {
        const SpinLock guard(lock_);
        const gsi::ExportInfo& entry = gsi::ExportOf(id);
        if (closed_) {
            if (auto* status = static_cast<int_T*>(values[gsi::StatusIndex(entry)].pointer)) *status = 1;
            return;
        }
        if (forked_ && fault_.empty()) {
            Fail("a child of the host made by fork(): the server serves the parent only");
        }
        if (!started_) Start();
        if (!fault_.empty()) return FaultAnswer(entry, values);
        Region& r = *transport_.region();
        if (!EncodeRequest(r, entry, values, sizes_, held_, CopyTolerant, settings_.guards ? &guards_ : nullptr)) {
            Fail(std::string("the arguments of ") + entry.name + " do not fit the bridge's shared region (" +
                 std::to_string(kArenaBytes >> 20U) + " MiB)");
            return FaultAnswer(entry, values);
        }
        const std::uint32_t seq = ++seq_;
        StoreFenced(r.requestSeq, seq);
        // Looked at before it is taken: the line the spinning server has just
        // read is not taken back from it when it is not waiting.
        if (LoadFenced(r.serverWaiting) != 0 && Exchange(r.serverWaiting, 0) != 0) transport_.WakeServer();
        std::string cause;
        if (!AwaitReply(seq, settings_.timeout, entry.name, cause)) {
            Fail(cause);
            return FaultAnswer(entry, values);
        }
        if (Load(r.state) == kFailed) {
            Fail(r.failure);
            return FaultAnswer(entry, values);
        }
        if (settings_.guards) ReportGuards(r, entry, values);
        if (!DecodeReply(r, entry, values)) {
            Fail(std::string(entry.name) + " wrote a text with no end within " + std::to_string(kTextBound) + " bytes");
            transport_.Kill();
            return FaultAnswer(entry, values);
        }
        if (id == gsi::ExportId::GSI_GetPartials) FollowPartials(entry, values);
        sizes_ = FromWire(r.sizes);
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
    void Start() {
        started_ = true;
        for (const std::string& problem : settings_.problems) {
            (void)std::fputs(("gsi_bridge: " + problem + " (skipped)\n").c_str(), stderr);
        }
        if (!settings_.invalid.empty()) return Fail(settings_.invalid);
        const std::string& target = settings_.target;
        if (target.empty()) return Fail("no target library: set GSI_BRIDGE_TARGET, or target= in " + settings_.file);
        errno = 0;
        const std::string head = Head(target, binary::kHeadBytes);
        if (head.empty()) {
            return Fail("cannot read the target " + target + ": " + (errno != 0 ? SystemText(errno) : "empty file"));
        }
        std::string server = settings_.server;
        [[maybe_unused]] const bool native = HeaderOf(head).format == binary::Format::kElf;
        std::string tried;
        if (server.empty()) {
#if defined(_WIN32)
            const self::Partner& partner = self::partners::kWin32Server;
#else
            const self::Partner& partner = native ? self::partners::kNativeServer : self::partners::kWin32Server;
#endif
            const std::string beside = Beside(settings_.folder, FileNameOf(partner.installed));
            tried = beside;
            server = Exists(beside) ? beside : self::FindPartnerFrom(settings_.folder, partner, &tried);
        }
        const std::string serverHead = server.empty() ? std::string() : Head(server, binary::kHeadBytes);
        if (serverHead.empty()) {
            return Fail("the bridge server " + (server.empty() ? "was not found (looked at " + tried + ")" : server + " was not found") +
                        ": set GSI_BRIDGE_SERVER");
        }
        std::vector<std::string> command;
#if !defined(_WIN32)
        if (HeaderOf(serverHead).IsWindowsImage()) command.push_back(settings_.wine);
#endif
        command.push_back(server);
        std::string error;
        const bool spawned = transport_.Start(command, target, error);
        std::string cause;
        const bool answered = spawned && AwaitReply(1, settings_.startTimeout, "start-up", cause);
        transport_.Forget();
        if (!spawned) return Fail(error);
        if (!answered) return Fail("the server did not start (" + cause + ")");
        Region& r = *transport_.region();
        if (Load(r.state) != kReady) {
            transport_.Kill();
            return Fail(r.failure);
        }
        sizes_ = FromWire(r.sizes);
        seq_ = 1;
    }

    // Waits for the answer to call seq: spins briefly, then blocks, looking
    // at the server process between wake-ups and giving up at the time limit.
    bool AwaitReply(std::uint32_t seq, double seconds, const char* call, std::string& cause) {
        Region& r = *transport_.region();
        const std::uint64_t start = MonotonicMicros();
        for (unsigned spins = 0;; ++spins) {
            if (Load(r.replySeq) == seq) return true;
            if ((spins & 63U) == 63U && MonotonicMicros() - start >= kClientSpinMicros) break;
            CpuRelax();
        }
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
                cause = Load(r.state) == kCrashed ? std::string(r.failure) : how + " in " + call;
                return false;
            }
            const std::uint64_t waited = MonotonicMicros() - start;
            if (waited >= limit) {
                transport_.Kill();
                cause = std::string("no answer from ") + call + " within " + Shortest(seconds) + " s: the server was stopped";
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
        for (int b = 0; b < guards_.count; ++b) ReportBlock(r, entry, guards_.blocks[b]);
        for (int i = 0; i < entry.argCount; ++i) {
            const WireArg& w = r.args[i];
            const gsi::ArgKind kind = entry.args[i].kind;
            if (w.offset == kNull || values[i].pointer == nullptr) continue;
            if (kind == gsi::ArgKind::TextOut && w.bytes != 0) {
                std::uint32_t last = 0;
                for (std::uint32_t k = w.bytes; k < kTextBound; ++k) {
                    if (arena[w.offset + k] != kTextFill) last = k;
                }
                if (last != 0) Guard(entry, std::string("wrote the text ") + entry.args[i].name + " past its zero, up to byte " + std::to_string(last));
            }
            // A span beyond the sizes may reach past the host's array: it is not read again.
            if ((kind == gsi::ArgKind::RealsIn || kind == gsi::ArgKind::TextIn) && !BeyondSizes(entry, i, values, sizes_)) {
                ReportInput(r, entry, i, static_cast<const unsigned char*>(values[i].pointer));
            }
        }
    }

    static void Guard(const gsi::ExportInfo& entry, const std::string& what) {
        const std::string line = std::string("gsi_bridge: guard: ") + entry.name + " " + what + "\n";
        (void)std::fputs(line.c_str(), stderr);
    }

    // The guards on both sides of one block.
    static void ReportBlock(Region& r, const gsi::ExportInfo& entry, const GuardLayout::Block& block) {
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
            Guard(entry, "wrote byte " + std::to_string(k) + " before " + (text ? "the text " : "") + front.name);
        }
        const std::uint32_t k = reach(block.end, true);
        if (k == 0) return;
        if (text) {
            return Guard(entry, "wrote byte " + std::to_string(kTextBound + k - 1) + " of the text " + back.name + ", past its room of " +
                                   std::to_string(kTextBound) + " bytes");
        }
        const WireArg& w = r.args[block.back];
        const std::size_t element = std::max<std::size_t>(gsi::ElementSize(back.kind), 1);
        const std::size_t count = w.bytes / element;
        Guard(entry, "wrote " + std::string(back.name) + "[" + std::to_string((block.end - w.offset + k - 1) / element) + "] beyond its " +
                        std::to_string(count) + " element" + (count == 1 ? "" : "s"));
    }

    // A const input the library changed: its first changed element.
    static void ReportInput(Region& r, const gsi::ExportInfo& entry, int i, const unsigned char* host) {
        const unsigned char* const arena = Arena(&r);
        const WireArg& w = r.args[i];
        for (std::uint32_t k = 0; k < w.bytes; ++k) {
            if (arena[w.offset + k] == host[k] || MayWrite(r, entry, w.offset + k)) continue;
            if (entry.args[i].kind == gsi::ArgKind::TextIn) {
                return Guard(entry, std::string("changed its input ") + entry.args[i].name + " at byte " + std::to_string(k));
            }
            const std::uint32_t at = k - k % std::uint32_t{sizeof(real_T)};
            real_T was = 0;
            real_T now = 0;
            std::memcpy(&was, host + at, sizeof was);
            std::memcpy(&now, arena + w.offset + at, sizeof now);
            return Guard(entry, std::string("changed its input ") + entry.args[i].name + "[" + std::to_string(at / sizeof(real_T)) + "] from " +
                                   Shortest(was) + " to " + Shortest(now));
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

    void FollowPartials(const gsi::ExportInfo& entry, const gsi::ArgValue* values) {
        int_T which = 0;
        int_T compute = 0;
        for (int i = 0; i < entry.argCount; ++i) {
            if (entry.args[i].kind == gsi::ArgKind::Char) which = values[i].integer;
            if (entry.args[i].kind == gsi::ArgKind::Int) compute = values[i].integer;
        }
        const auto* status = static_cast<const int_T*>(values[gsi::StatusIndex(entry)].pointer);
        held_.After(sizes_, which, compute, status != nullptr ? *status : 1);
    }

    void Fail(const std::string& cause) {
        fault_ = cause.empty() ? "the server failed" : cause;
        const std::string line = "gsi_bridge: " + fault_ + "\n";
        (void)std::fputs(line.c_str(), stderr);
        exceptionText_ = ("bridge: " + fault_).substr(0, kExceptionTextBytes - 1);
    }

    void FaultAnswer(const gsi::ExportInfo& entry, const gsi::ArgValue* values) const {
        if (auto* status = static_cast<int_T*>(values[gsi::StatusIndex(entry)].pointer)) *status = 1;
        if (entry.id != gsi::ExportId::GSI_GetException) return;
        if (auto* message = static_cast<char*>(values[1].pointer)) {
            std::memcpy(message, exceptionText_.c_str(), exceptionText_.size() + 1);
        }
    }

    std::uint32_t lock_ = 0;
    bool forked_ = false;
    bool closed_ = false;
    Settings settings_;
    Transport transport_;
    bool started_ = false;
    std::string fault_;
    std::string exceptionText_;
    std::uint32_t seq_ = 1;
    gsi::Sizes sizes_;
    gsi::HeldMatrices held_;
    GuardLayout guards_;
};

Client g_client;  // NOLINT(cert-err58-cpp): one client per load, its settings read at load

#if !defined(_WIN32)
void Client::AfterForkInChild() {
    g_client.lock_ = 0;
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
