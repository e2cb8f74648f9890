// The shared-memory region between a bridge client and its server: one per
// client, laid out identically for the 32-bit server and the 64-bit client
// (fixed-width fields only, offsets checked below).
//
// A call: the client writes the export id, the by-value arguments and the
// host's bytes of every pointer argument into the arena, then publishes
// requestSeq; the server makes the call on the arena, queries the library's
// sizes, and publishes replySeq with the same number. Both sides spin on the
// other's counter for a short while and then block on a wake-up channel; the
// waiting flags say when a wake-up is needed.
#ifndef KVO_BRIDGE_WIRE_H
#define KVO_BRIDGE_WIRE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gsi_calls.h"

namespace kvo::bridge {

inline constexpr std::uint32_t kMagic = 0x424f564bU;  // "KVOB"
inline constexpr std::uint32_t kWireVersion = 7;

// The fingerprint of the argument table (protocol/gsi_calls.h) over every
// column, folded to 32 bits: a server built from another table refuses the
// region, as the two sides would move other bytes or follow other sizes.
inline constexpr std::uint32_t kTableFingerprint = [] {
    const std::uint64_t h = gsi::TableFingerprint(gsi::TableFacts::All);
    return static_cast<std::uint32_t>(h ^ (h >> 32U));
}();

// The request that is no export: the server asks the library's five size
// queries and answers them in sizes.
inline constexpr std::uint32_t kQuerySizes = gsi::kExportCount;
// The whole region; the arena is all but its header. Pages that are not
// touched cost nothing on either side.
inline constexpr std::uint32_t kRegionBytes = 32U << 20U;
inline constexpr std::uint32_t kHeaderBytes = 4096;
inline constexpr std::uint32_t kArenaBytes = kRegionBytes - kHeaderBytes;
// Room a text result gets: it must end with its zero within this.
inline constexpr std::uint32_t kTextBound = 4096;
// The arena offset of a null pointer.
inline constexpr std::uint32_t kNull = 0xffffffffU;
inline constexpr int kWireArgs = 7;
static_assert(kWireArgs == gsi::kMaxArgs, "the wire carries every argument of the longest export");
inline constexpr std::size_t kFailureBytes = 400;

// The server's state, written once at start and once at a crash.
enum ServerState : std::uint32_t {
    kStarting = 0,
    kReady = 1,    // library loaded, all 28 exports found
    kFailed = 2,   // could not serve: failure holds why
    kCrashed = 3,  // the library faulted during a call: failure holds the exception
};

// 16 bytes, so that the arguments of a call with five fill two cache lines.
struct WireArg {
    std::uint64_t value;   // by-value arguments: the bits of a real, or an integer in the low 32 bits
    std::uint32_t offset;  // pointer arguments: arena offset, or kNull
    // Pointer arguments: bytes the argument spans (text results: the room);
    // in the reply, for text results: bytes written up to and including the zero, 0 for none.
    std::uint32_t bytes;
};
static_assert(sizeof(WireArg) == 16);

struct WireSizes {
    std::int32_t numU, numY, numX, numDiscX, numParameters;
};

// A call's word (requestSeq, replySeq): its number in the upper 24 bits,
// and in the request the export (or kQuerySizes) in the low 7 bits, with
// kGeneralForm when the call's data is in args and the arena rather than in
// the request's own line.
inline constexpr std::uint32_t kGeneralForm = 0x80;
constexpr std::uint32_t CallWord(std::uint32_t seq, std::uint32_t code) { return (seq << 8U) | code; }
constexpr std::uint32_t SeqOf(std::uint32_t word) { return word >> 8U; }
// Payload bytes of the request's and the reply's own line.
inline constexpr std::uint32_t kLineBytes = 64;
inline constexpr std::uint32_t kPayloadBytes = kLineBytes - 4;

// The first four words keep their places in every version: a server of
// another version reads them, writes why it refuses into failure and the
// state kFailed, and ends.
//
// No line is written by both sides on the fast path: the request line by the
// client only, the reply line by the server only; each side's waiting flag
// in a line of its own, which the other side only reads (and writes only
// when it has to wake the one waiting).
struct Region {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t state;      // ServerState
    std::uint32_t serverPid;  // the server's own process id (Windows id under Wine)
    char failure[kFailureBytes];
    std::uint32_t fingerprint;       // client: kTableFingerprint
    std::uint32_t serverSpinMicros;  // client: how long the server spins for the next call before it blocks
    std::uint32_t clientGone;        // client: 1 when it ends a server it has no other way to reach (polling servers)
    std::uint32_t profile;           // client: 1 to have the server stamp its cycle counter into stamps

    // The fast form: a call whose arguments fit kPayloadBytes travels in the
    // request's line (by-value arguments, then every pointer argument's
    // span, in argument order) and its results in the reply's line (the
    // spans the library may write, in argument order).
    alignas(64) std::uint32_t requestSeq;  // client: CallWord of the call written
    unsigned char request[kPayloadBytes];
    alignas(64) std::uint32_t replySeq;  // server: CallWord of the call answered (code 0)
    unsigned char reply[kPayloadBytes];
    alignas(64) std::uint32_t clientWaiting;  // client: 1 while it is about to block or blocked
    std::uint32_t clientCpu;                  // client: 1 + the CPU it waited on when an answer was slow, or 0
    alignas(64) std::uint32_t serverWaiting;  // server: 1 while it is about to block or blocked

    // The general form.
    alignas(64) std::uint32_t callFault;  // reply: 0, or 1 for a text result without its zero in its room
    WireSizes sizes;                      // reply to kQuerySizes: what the library's size queries report
    std::int32_t padding[2];
    WireArg args[kWireArgs];

    // The server's call in progress, for the crash report. Written at every
    // call, so in a line of its own.
    alignas(64) std::uint32_t currentExport;

    // Profile mode: the server's cycle counter when it saw the request, had
    // decoded it, had the library's answer, had encoded the reply.
    alignas(64) std::uint64_t stamps[4];
};
static_assert(sizeof(Region) <= kHeaderBytes);
static_assert(offsetof(Region, state) == 8 && offsetof(Region, failure) == 16);
static_assert(offsetof(Region, requestSeq) % 64 == 0 && offsetof(Region, replySeq) % 64 == 0);
static_assert(offsetof(Region, reply) - offsetof(Region, replySeq) + kPayloadBytes == kLineBytes);
static_assert(offsetof(Region, args) % 8 == 0);
static_assert(offsetof(Region, currentExport) / 64 != offsetof(Region, state) / 64 &&
              offsetof(Region, currentExport) / 64 != (offsetof(Region, args) + sizeof(Region::args) - 1) / 64);

// The cycle counter, for profile mode.
inline std::uint64_t Cycles() {
#if defined(__i386__) || defined(__x86_64__)
    return __builtin_ia32_rdtsc();
#else
    return 0;
#endif
}

inline unsigned char* Arena(Region* region) { return reinterpret_cast<unsigned char*>(region) + kHeaderBytes; }
inline const unsigned char* Arena(const Region* region) { return reinterpret_cast<const unsigned char*>(region) + kHeaderBytes; }

// The counters and flags are shared between processes: plain words reached
// through atomic_ref (lock-free for 32-bit words on every target).
inline std::uint32_t Load(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_acquire);
}
inline void Store(std::uint32_t& word, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_release);
}
// Sequentially consistent, for the "publish, then look at the other side's
// waiting flag" pairs that must not both miss each other.
inline void StoreFenced(std::uint32_t& word, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_seq_cst);
}
inline std::uint32_t LoadFenced(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_seq_cst);
}
inline std::uint32_t Exchange(std::uint32_t& word, std::uint32_t value) {
    return std::atomic_ref<std::uint32_t>(word).exchange(value, std::memory_order_seq_cst);
}
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

// How long each side spins on the other's word before it starts giving its
// CPU up between looks (a yield), and from then on until it blocks. A call's
// round trip takes 0.3 to 0.6 µs here: an answer not seen within a few round
// trips means the server is not running, most often because the two share
// one CPU (the scheduler puts a woken process beside its waker), and then
// only a yield lets it run; the client says on which CPU it waited, and the
// server, when it next waits, moves off that CPU. The server spins longer
// before it yields, as a host computes for some microseconds between calls
// (an integrator step). The yield is a system call, off the fast path;
// blocking (a wake-up costs some microseconds) comes later.
inline constexpr std::uint64_t kClientPureSpinMicros = 2;
inline constexpr std::uint64_t kServerPureSpinMicros = 20;

// Looks at the other side's word between two clock reads, minus one (a
// mask). The looks are plain loads, without a pause between them: a pause
// costs 75 cycles on current cores, which would be added to the moment an
// answer is seen, and a long run of pauses makes a virtual machine's
// hypervisor take the CPU away (pause-loop exiting).
inline constexpr unsigned kLooksPerClock = 1023;
// Looks before the first clock read of a wait (some microseconds): most
// answers and calls come within them, and the clock is a system call's cost
// under Wine.
inline constexpr unsigned kLooksBeforeClock = 8192;

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_WIRE_H
