// replay: the recorded calls made again on a library, results compared.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#else
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include "size_tracker.h"
#include "trace_tools.h"

namespace kvo::trace {

using gsi::ArgKind;

std::uint64_t UlpDistance(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return ~std::uint64_t{0};
    // Doubles in the order of their values as unsigned integers: negative
    // numbers mirrored below 2^63, positive ones above (both zeros on 2^63).
    const auto ordered = [](double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
        return (bits & kSign) != 0 ? kSign - (bits & ~kSign) : kSign + bits;
    };
    const std::uint64_t x = ordered(a);
    const std::uint64_t y = ordered(b);
    return x > y ? x - y : y - x;
}

bool SameResult(double recorded, double replayed, const ReplayOptions& o) {
    if (std::bit_cast<std::uint64_t>(recorded) == std::bit_cast<std::uint64_t>(replayed)) return true;
    switch (o.compare) {
        case ReplayOptions::Compare::Bits: return false;
        case ReplayOptions::Compare::Ulps:
            return (std::isnan(recorded) && std::isnan(replayed)) || UlpDistance(recorded, replayed) <= o.ulps;
        case ReplayOptions::Compare::RelTol:
            if (std::isnan(recorded) && std::isnan(replayed)) return true;
            if (recorded == replayed) return true;  // +0 and -0
            return std::fabs(recorded - replayed) <= o.relTol * std::max(std::fabs(recorded), std::fabs(replayed));
    }
    return false;
}

namespace {

std::string WithBits(double v) { return FormatReal(v) + " (" + Hex64(std::bit_cast<std::uint64_t>(v)) + ")"; }

// A buffer for a text the library writes: no length goes with it, so it is
// generous (as a host's is) and followed by a page nothing may touch. A
// library that writes past it faults in its own call, which the host names,
// instead of overwriting replay's memory.
class TextOutBuffer {
public:
    static constexpr std::size_t kBytes = 65536;
    TextOutBuffer() : page_(PageSize()) {
#if defined(_WIN32)
        void* memory = VirtualAlloc(nullptr, kBytes + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (memory == nullptr) throw std::bad_alloc();
        DWORD old = 0;
        VirtualProtect(static_cast<char*>(memory) + kBytes, page_, PAGE_NOACCESS, &old);
#else
        void* memory = mmap(nullptr, kBytes + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        mprotect(static_cast<char*>(memory) + kBytes, page_, PROT_NONE);
#endif
        data_ = static_cast<char*>(memory);
    }
    ~TextOutBuffer() {
#if defined(_WIN32)
        VirtualFree(data_, 0, MEM_RELEASE);
#else
        munmap(data_, kBytes + page_);
#endif
    }
    TextOutBuffer(const TextOutBuffer&) = delete;
    TextOutBuffer& operator=(const TextOutBuffer&) = delete;
    TextOutBuffer(TextOutBuffer&&) = delete;
    TextOutBuffer& operator=(TextOutBuffer&&) = delete;

    // Zeroed, its first byte marked as the proxy marks it.
    char* Marked() {
        std::memset(data_, 0, kBytes);
        data_[0] = static_cast<char>(kMark);
        return data_;
    }
    [[nodiscard]] const char* data() const { return data_; }

private:
    static std::size_t PageSize() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }

    std::size_t page_;
    char* data_ = nullptr;
};

// The host's buffers of one call, rebuilt from the record.
struct CallBuffers {
    std::vector<real_T> reals[gsi::kMaxArgs];
    int_T ints[gsi::kMaxArgs] = {};
    std::string texts[gsi::kMaxArgs];
    TextOutBuffer textOut[gsi::kMaxArgs];
};

class Replayer {
public:
    Replayer(const GsiLibrary& library, const ReplayOptions& options, const CallWrapper& around)
        : lib_(library), options_(options), around_(around) {
        sizes_.Refresh(lib_);
    }

    void Replay(const CallRecord& call) {
        const gsi::ExportInfo& entry = call.entry();
        gsi::ArgValue values[gsi::kMaxArgs] = {};
        for (int i = 0; i < entry.argCount; ++i) Prepare(call, i, values);
        // The extents the replayed library reads and writes, from its own
        // sizes, whatever the trace says: every array holds at least that
        // many elements (zeros past the recorded ones). A recorded extent
        // other than the library's own is a divergence of its own.
        bool diverged = false;
        for (int i = 0; i < entry.argCount; ++i) {
            const ArgKind kind = entry.args[i].kind;
            const bool array = kind == ArgKind::RealsIn || kind == ArgKind::RealsOut || kind == ArgKind::RealsInOut;
            if (!array || !call.args[i].present || call.args[i].alias >= 0) continue;
            std::vector<real_T>& buf = buffers_.reals[i];
            const std::size_t own = sizes_.Count(entry, i, values);
            if (buf.size() < own) buf.resize(own, 0.0);
            values[i].pointer = buf.data();
            if (own != call.args[i].in.size() && !diverged) {
                diverged = true;
                Diverge(call, std::string(entry.args[i].name) + " (its extent)",
                        std::to_string(call.args[i].in.size()) + " elements",
                        std::to_string(own) + " elements, as the library's sizes say", "");
            }
        }
        // Memory the host passed twice is one buffer here too.
        for (int i = 0; i < entry.argCount; ++i) {
            if (call.args[i].alias >= 0) values[i].pointer = values[call.args[i].alias].pointer;
        }
        if (around_) {
            around_(call.number, call.id, [&] { gsi::Invoke(lib_, call.id, values); });
        } else {
            gsi::Invoke(lib_, call.id, values);
        }
        sizes_.After(lib_, call.id, values);
        ++result.calls;
        for (int i = 0; i < entry.argCount && !diverged; ++i) diverged = Compare(call, i);
        if (diverged) ++result.divergingCalls;
    }

    ReplayResult result;

private:
    void Prepare(const CallRecord& call, int i, gsi::ArgValue* values) {
        const ArgRecord& a = call.args[i];
        gsi::ArgValue& v = values[i];
        switch (call.entry().args[i].kind) {
            case ArgKind::Real: case ArgKind::IgnoredReal: v.real = a.real; break;
            case ArgKind::Int: case ArgKind::IgnoredInt: case ArgKind::Char: v.integer = a.integer; break;
            case ArgKind::RealsIn: case ArgKind::RealsInOut: case ArgKind::RealsOut:
                // An empty array still gets a buffer of its own: the host passed one.
                buffers_.reals[i].assign(a.in.begin(), a.in.end());
                if (buffers_.reals[i].empty()) buffers_.reals[i].resize(1, 0.0);
                v.pointer = a.present ? buffers_.reals[i].data() : nullptr;
                break;
            case ArgKind::IntOut: case ArgKind::Status:
                buffers_.ints[i] = a.before;
                v.pointer = a.present ? &buffers_.ints[i] : nullptr;
                break;
            case ArgKind::TextIn:
                buffers_.texts[i] = a.text;
                v.pointer = a.present ? buffers_.texts[i].data() : nullptr;
                break;
            case ArgKind::TextOut:
                // Marked as the proxy marks it: a first byte still marked was not written.
                v.pointer = a.present ? buffers_.textOut[i].Marked() : nullptr;
                break;
        }
    }

    // True if argument i's result differs; the first difference of the replay is kept.
    bool Compare(const CallRecord& call, int i) {
        const ArgRecord& a = call.args[i];
        const gsi::ArgInfo& arg = call.entry().args[i];
        if (!a.present) return false;
        const int at = a.alias >= 0 ? a.alias : i;  // the buffer the library wrote into
        switch (arg.kind) {
            case ArgKind::RealsInOut: case ArgKind::RealsOut:
                for (std::size_t k = 0; k < a.out.size(); ++k) {
                    const real_T got = buffers_.reals[at][k];
                    if (SameResult(a.out[k], got, options_)) continue;
                    const std::uint64_t ulps = UlpDistance(a.out[k], got);
                    Diverge(call, std::string(arg.name) + "[" + std::to_string(k) + "]", WithBits(a.out[k]), WithBits(got),
                            ulps == ~std::uint64_t{0} ? "NaN against a number" : std::to_string(ulps) + " ulps");
                    return true;
                }
                return false;
            case ArgKind::IntOut: case ArgKind::Status:
                if (a.after == buffers_.ints[at]) return false;
                Diverge(call, arg.name, std::to_string(a.after), std::to_string(buffers_.ints[at]), "");
                return true;
            case ArgKind::TextOut: {
                const char* got = buffers_.textOut[i].data();
                const bool written = static_cast<std::uint8_t>(got[0]) != kMark;
                const std::string replayed = written ? std::string(got, strnlen(got, kTextLimit)) : std::string();
                if (written == a.written && replayed == a.text) return false;
                const auto shown = [](bool w, const std::string& text) { return w ? "\"" + text + "\"" : std::string("not written"); };
                Diverge(call, arg.name, shown(a.written, a.text), shown(written, replayed), "");
                return true;
            }
            default: return false;
        }
    }

    void Diverge(const CallRecord& call, const std::string& argument, const std::string& recorded,
                 const std::string& replayed, const std::string& distance) {
        if (result.first) return;
        result.first = Divergence{call.number, call.id, argument, recorded, replayed, distance};
    }

    const GsiLibrary& lib_;
    ReplayOptions options_;
    const CallWrapper& around_;
    SizeTracker sizes_;
    CallBuffers buffers_;
};

}  // namespace

ReplayResult ReplayTrace(const std::vector<std::uint8_t>& trace, const GsiLibrary& library,
                         const ReplayOptions& options, const CallWrapper& around) {
    Replayer replayer(library, options, around);
    replayer.result.endNote = WalkTrace(
        trace,
        [&](const CallRecord& call, bool finished) {
            if (finished) replayer.Replay(call);
        },
        [](const std::string& /*note*/) {});
    return std::move(replayer.result);
}

void PrintReplay(const ReplayResult& r, const TextSink& out) {
    TextOutput text(out);
    if (r.first) {
        const Divergence& d = *r.first;
        text.Line("first divergence: call " + std::to_string(d.call) + " " + gsi::ExportOf(d.id).name + ", " + d.argument +
                  ": recorded " + d.recorded + ", replayed " + d.replayed + (d.distance.empty() ? "" : ", ") +
                  d.distance);
    }
    if (!r.endNote.empty()) text.Line("# " + r.endNote);
    text.Line(std::to_string(r.divergingCalls) + " of " + std::to_string(r.calls) + " calls diverge");
    text.Flush();
}

}  // namespace kvo::trace
