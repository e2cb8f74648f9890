#include "warm_servers.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "binary_image.h"
#include "bridge_route.h"
#include "clock.h"
#include "transport.h"
#include "warm.h"
#include "wine_command.h"
#include "wire.h"

namespace kvo::bridge {
namespace {

// How long a server may take to start (a first Wine program of a prefix
// creates it), as the client's own start-timeout.
constexpr std::uint64_t kStartMicros = std::uint64_t{120} * 1000000U;
// Starts that fail in a row before the tool stops trying (its children then
// start servers of their own, and say why).
constexpr int kMaxFailedStarts = 3;

std::string Variable(const char* name, const char* fallback) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read, never written here
    return v != nullptr && *v != '\0' ? v : fallback;
}

void CloseAll(const WarmHandles& h) {
    for (const int fd : {h.region, h.toServer, h.fromServer, h.errors, h.pidfd}) {
        if (fd >= 0) close(fd);
    }
}

}  // namespace

bool WarmServersWanted() { return Variable("GSI_BRIDGE_WARM", "1") != "0"; }

struct WarmServers::Server {
    enum class State { kStarting, kWaiting, kLent };
    Transport transport;
    State state = State::kStarting;
};

WarmServers::WarmServers(const std::string& target, const WarmOptions& options) : keep_(options.keep < 1 ? 1 : options.keep) {
    if (options.cold || !WarmServersWanted()) return;
    const LibraryKind kind = ClassifyLibrary(target);
    int served = -1;
    if (kind == LibraryKind::Elf && options.isolate) served = 0;
    else if (kind == LibraryKind::Pe32) served = 1;
    else if (kind == LibraryKind::Pe64) served = 2;
    if (served < 0) return;
    const std::string program = ServerProgram(kind);
    // Only a server program of the target's kind is started warm: a script
    // standing in for one may not know --warm.
    if (program.empty() || ClassifyLibrary(program) != (served == 0 ? LibraryKind::Elf : kind)) return;
    const std::string wine = Variable("GSI_BRIDGE_WINE", "wine");
    if (served == 1) command_.push_back(wine);
    if (served == 2) command_.push_back(Wine64Command(Variable("GSI_BRIDGE_WINE64", ""), wine, Variable("PATH", "")));
    command_.push_back(program);
    // Loaded ahead in each server, as the children's clients will name it.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    command_.insert(command_.end(), {"--library", ec ? target : absolute.string()});
    kind_ = served;
    for (int i = 0; i < keep_; ++i) StartOne();
}

WarmServers::~WarmServers() {
    // Each server's channel closes: it ends at the end of its input.
    servers_.clear();
}

void WarmServers::StartOne() {
    auto server = std::make_unique<Server>();
    std::string error;
    if (!server->transport.Start(command_, std::string(), kind_ == 0, error)) {
        ++failedStarts_;
        Note(error);
        return;
    }
    const auto free = std::find_if(servers_.begin(), servers_.end(), [](const std::unique_ptr<Server>& slot) { return !slot; });
    if (free != servers_.end()) *free = std::move(server);
    else servers_.push_back(std::move(server));
}

void WarmServers::Note(const std::string& why) {
    if (std::find(refusals_.begin(), refusals_.end(), why) == refusals_.end()) refusals_.push_back(why);
}

void WarmServers::Drop(std::size_t server, const std::string& why) {
    if (!why.empty()) Note(why);
    servers_[server]->transport.Kill();
    servers_[server].reset();
}

bool WarmServers::Settled(std::size_t server) {
    const std::size_t i = server;
    Server& s = *servers_[i];
    Region& r = *s.transport.region();
    std::string how;
    if (Load(r.replySeq) == CallWord(1, 0)) {
        s.transport.Forget();
        if (Load(r.state) != kIdle) {
            ++failedStarts_;
            Drop(i, r.failure);
            return false;
        }
        s.transport.ClearForNextUse();
        s.state = Server::State::kWaiting;
        failedStarts_ = 0;
    } else if (!s.transport.Alive(how)) {
        ++failedStarts_;
        Drop(i, "a warm server did not start: " + how);
        return false;
    }
    return true;
}

bool WarmServers::Lendable(std::size_t server) {
    const std::size_t i = server;
    Server& s = *servers_[i];
    Region& r = *s.transport.region();
    // Looked at again as it is lent: a thread the last library left may
    // have ended it since.
    std::string how;
    if (Load(r.state) != kIdle || !s.transport.Alive(how)) {
        Drop(i, Load(r.state) == kCrashed ? std::string(r.failure) : std::string());
        return false;
    }
    s.state = Server::State::kLent;
    Store(r.clientWaiting, 0);
    return true;
}

int WarmServers::LookAtAll(std::vector<pollfd>& starting, int& live) {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        if (!servers_[i]) continue;
        if (servers_[i]->state == Server::State::kStarting && !Settled(i)) continue;
        if (servers_[i]->state == Server::State::kWaiting) {
            if (Lendable(i)) return static_cast<int>(i);
            continue;
        }
        ++live;
        if (servers_[i]->state == Server::State::kStarting) starting.push_back(pollfd{servers_[i]->transport.Handles().fromServer, POLLIN, 0});
    }
    return -1;
}

int WarmServers::Take() {
    if (kind_ < 0) return -1;
    const std::uint64_t until = MonotonicMicros() + kStartMicros;
    for (;;) {
        int live = 0;
        std::vector<pollfd> starting;
        if (const int lent = LookAtAll(starting, live); lent >= 0) return lent;
        if (failedStarts_ >= kMaxFailedStarts) return -1;
        // Every server is lent or starting: one more, as many as run at once.
        if (starting.empty() || live < keep_) {
            StartOne();
            continue;
        }
        if (MonotonicMicros() >= until) return -1;
        poll(starting.data(), starting.size(), 20);
    }
}

void WarmServers::Lend(int server) const {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        if (servers_[i] && static_cast<int>(i) != server) CloseAll(servers_[i]->transport.Handles());
    }
    if (server < 0 || static_cast<std::size_t>(server) >= servers_.size() || !servers_[static_cast<std::size_t>(server)]) return;
    const WarmHandles h = servers_[static_cast<std::size_t>(server)]->transport.Handles();
    const std::string value = std::to_string(kind_) + "," + std::to_string(h.region) + "," + std::to_string(h.toServer) + "," +
                              std::to_string(h.fromServer) + "," + std::to_string(h.errors) + "," + std::to_string(h.pidfd) + "," +
                              std::to_string(h.pid);
    setenv(kWarmServerVariable, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): in a child that has one thread
}

void WarmServers::GiveBack(int server) {
    if (server < 0 || static_cast<std::size_t>(server) >= servers_.size() || !servers_[static_cast<std::size_t>(server)]) return;
    const auto i = static_cast<std::size_t>(server);
    Server& s = *servers_[i];
    Region& r = *s.transport.region();
    std::string how;
    // A failed look at what its library left says why (the server ends
    // then); a crash or a kill is the run's failure, said there.
    const std::uint32_t state = Load(r.state);
    const bool inUnload = Load(r.currentExport) == kRecycle;
    const std::string why = state == kFailed || (state == kCrashed && inUnload) ? std::string(r.failure) : std::string();
    // Alive, idle, and no call made that it has not answered (a child that
    // ended within a call).
    if (!s.transport.Alive(how) || Load(r.state) != kIdle || SeqOf(Load(r.requestSeq)) != SeqOf(Load(r.replySeq))) {
        Drop(i, why);
        return;
    }
    s.transport.ClearForNextUse();
    Store(r.clientWaiting, 0);
    Store(r.clientCpu, 0);
    s.state = Server::State::kWaiting;
}

}  // namespace kvo::bridge
