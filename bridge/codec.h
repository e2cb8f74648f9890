// Moves one call between the host's memory and the region's arena, for any
// export, following the argument table of protocol/gsi_calls.h.
//
// Client side: every pointer argument spans the extent the table gives it
// (from the library's sizes, the held matrix of GSI_GetPartials, the count
// argument, strlen + 1 for a text input). The pointer arguments whose spans
// overlap form one cluster, copied into the arena as one block, so that they
// overlap on the server exactly as in the host. Every span is filled from the
// host's bytes; after the call every span the library may write goes back
// whole, so bytes it did not touch stay as they were. Text results get a room
// of their own on the server (never read from the host: its size is unknown)
// and go back up to and including their zero.
//
// Guard mode (opt-in, for checking a library): every cluster and every text
// room gets kGuardBytes of kGuardFill on both sides, and EncodeRequest says
// where in a GuardLayout; the client looks at those bytes after the call.
#ifndef KVO_BRIDGE_CODEC_H
#define KVO_BRIDGE_CODEC_H

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "gsi_calls.h"
#include "wire.h"

// The fast form's functions are inlined wherever they are called: with the
// export a constant (FastCall below), the compiler turns their walks of the
// argument table into the export's own copies.
#if defined(__GNUC__)
#define KVO_BRIDGE_INLINE [[gnu::always_inline]] inline
#define KVO_BRIDGE_INLINE_LAMBDA __attribute__((always_inline))
#else
#define KVO_BRIDGE_INLINE inline
#define KVO_BRIDGE_INLINE_LAMBDA
#endif

namespace kvo::bridge {

// The byte a text result's room is filled with before the call.
inline constexpr unsigned char kTextFill = 0xa5;
// Guard mode: the bytes on each side of a block, and what they hold.
inline constexpr std::uint32_t kGuardBytes = 64;
inline constexpr unsigned char kGuardFill = 0x5a;

// The guarded blocks of one call: the arena bytes [begin, end) of a cluster
// or a text room, and the arguments at its two ends (the one starting it,
// the one ending it).
struct GuardLayout {
    struct Block {
        std::uint32_t begin;
        std::uint32_t end;
        int front;
        int back;
    };
    Block blocks[gsi::kMaxArgs] = {};
    int count = 0;
};

constexpr bool IsRealValue(gsi::ArgKind kind) { return kind == gsi::ArgKind::Real || kind == gsi::ArgKind::IgnoredReal; }

inline WireSizes ToWire(const gsi::Sizes& s) { return {s.numU, s.numY, s.numX, s.numDiscX, s.numParameters}; }
inline gsi::Sizes FromWire(const WireSizes& s) { return {s.numU, s.numY, s.numX, s.numDiscX, s.numParameters}; }

// Bytes pointer argument arg spans in the host (text results: 0). A count
// argument's span is the count the host gave, not clamped to the library's
// parameters: a library may take more values than it reports.
inline std::uint64_t SpanBytes(const gsi::ExportInfo& entry, int arg, const gsi::ArgValue* values,
                               const gsi::Sizes& sizes, const gsi::HeldMatrices& held) {
    const gsi::ArgKind kind = entry.args[arg].kind;
    if (kind == gsi::ArgKind::TextIn) return std::strlen(static_cast<const char*>(values[arg].pointer)) + 1;
    if (kind == gsi::ArgKind::TextOut) return 0;
    if (entry.args[arg].extent == gsi::Extent::CountArgument) {
        for (int i = 0; i < entry.argCount; ++i) {
            if (entry.args[i].kind == gsi::ArgKind::Int) {
                const int_T n = values[i].integer;
                return n > 0 ? static_cast<std::uint64_t>(n) * gsi::ElementSize(kind) : 0;
            }
        }
    }
    return static_cast<std::uint64_t>(gsi::ElementCount(entry, arg, values, sizes, held)) * gsi::ElementSize(kind);
}

// The most of a span beyond the sizes that goes to the server: a count of
// millions sends its first 2 Mi values (what the host's memory holds of
// them, zeros past it), and the library reads no further in the region.
inline constexpr std::uint64_t kBeyondSizesBytes = kArenaBytes / 2;

// Copies host bytes the library may not read at all: a copy that a missing
// page does not fault (its bytes come as zeros).
using TolerantCopy = void (*)(void* to, const void* from, std::size_t bytes);

// An input the host sized by a count beyond what the library holds (a
// GSI_SetParameters count above its number of parameters): a library may
// refuse such a count and read nothing, so the host's array may be shorter
// than the span the bridge sends, which must not fault in the host.
inline bool BeyondSizes(const gsi::ExportInfo& entry, int arg, const gsi::ArgValue* values, const gsi::Sizes& sizes) {
    if (entry.args[arg].extent != gsi::Extent::CountArgument) return false;
    for (int i = 0; i < entry.argCount; ++i) {
        if (entry.args[i].kind == gsi::ArgKind::Int) return values[i].integer > sizes.numParameters;
    }
    return false;
}

// Writes a call into the region. False when its arguments do not fit the arena.
// With guards, every block is put between guard bytes and recorded there.
inline bool EncodeRequest(Region& region, const gsi::ExportInfo& entry, const gsi::ArgValue* values,
                          const gsi::Sizes& sizes, const gsi::HeldMatrices& held, TolerantCopy tolerantCopy,
                          GuardLayout* guards = nullptr) {
    struct Span {
        std::uintptr_t begin;
        std::uintptr_t end;
        int arg;
        bool tolerant;
    };
    Span spans[gsi::kMaxArgs];
    int count = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        WireArg& w = region.args[i];
        const gsi::ArgKind kind = entry.args[i].kind;
        w.value = IsRealValue(kind) ? std::bit_cast<std::uint64_t>(values[i].real)
                                    : static_cast<std::uint32_t>(values[i].integer);
        w.offset = kNull;
        w.bytes = 0;
        if (!gsi::IsPointer(kind) || values[i].pointer == nullptr || kind == gsi::ArgKind::TextOut) continue;
        const auto begin = reinterpret_cast<std::uintptr_t>(values[i].pointer);
        const bool beyond = BeyondSizes(entry, i, values, sizes);
        std::uint64_t bytes = SpanBytes(entry, i, values, sizes, held);
        if (beyond && bytes > kBeyondSizesBytes) bytes = kBeyondSizesBytes;
        // The host's span must lie in its address space (a count runs past its end otherwise).
        if (bytes > kArenaBytes || bytes > UINTPTR_MAX - begin) return false;
        Span s{begin, begin + static_cast<std::uintptr_t>(bytes), i, beyond};
        int j = count++;  // insertion by start address
        for (; j > 0 && spans[j - 1].begin > s.begin; --j) spans[j] = spans[j - 1];
        spans[j] = s;
    }
    unsigned char* const arena = Arena(&region);
    const std::uint32_t gap = guards != nullptr ? kGuardBytes : 0;
    if (guards != nullptr) guards->count = 0;
    // Guard mode: fills the guards round [base, base + bytes) and records the block.
    const auto guard = [&](std::uint64_t base, std::uint64_t bytes, int front, int back) {
        if (guards == nullptr) return;
        std::memset(arena + base - gap, kGuardFill, gap);
        std::memset(arena + base + bytes, kGuardFill, gap);
        guards->blocks[guards->count++] = {static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(base + bytes), front, back};
    };
    std::uint64_t cursor = 0;
    for (int first = 0; first < count;) {
        // A cluster: spans that overlap (or start where it starts) join it.
        const std::uintptr_t begin = spans[first].begin;
        std::uintptr_t end = spans[first].end;
        int back = spans[first].arg;
        bool tolerant = spans[first].tolerant;
        int last = first + 1;
        for (; last < count && (spans[last].begin < end || spans[last].begin == begin); ++last) {
            if (spans[last].end >= end) back = spans[last].arg;
            if (spans[last].end > end) end = spans[last].end;
            tolerant = tolerant || spans[last].tolerant;
        }
        // The same address modulo 16 as in the host: alignment is kept too.
        const std::uint64_t base = ((cursor + gap + 15U) & ~std::uint64_t{15}) + (begin & 15U);
        if (base + (end - begin) + gap > kArenaBytes) return false;
        if (tolerant) tolerantCopy(arena + base, reinterpret_cast<const void*>(begin), end - begin);
        else std::memcpy(arena + base, reinterpret_cast<const void*>(begin), end - begin);
        guard(base, end - begin, spans[first].arg, back);
        for (int k = first; k < last; ++k) {
            WireArg& w = region.args[spans[k].arg];
            w.offset = static_cast<std::uint32_t>(base + (spans[k].begin - begin));
            w.bytes = static_cast<std::uint32_t>(spans[k].end - spans[k].begin);
        }
        cursor = base + (end - begin) + gap;
        first = last;
    }
    for (int i = 0; i < entry.argCount; ++i) {
        if (entry.args[i].kind != gsi::ArgKind::TextOut || values[i].pointer == nullptr) continue;
        const std::uint64_t base = (cursor + gap + 15U) & ~std::uint64_t{15};
        if (base + kTextBound + gap > kArenaBytes) return false;
        region.args[i].offset = static_cast<std::uint32_t>(base);
        region.args[i].bytes = kTextBound;
        guard(base, kTextBound, i, i);
        cursor = base + kTextBound + gap;
    }
    return true;
}

// Copies the call's results back into the host's memory. False when a text
// result has no zero within its room (nothing of it is copied then).
inline bool DecodeReply(Region& region, const gsi::ExportInfo& entry, const gsi::ArgValue* values) {
    const unsigned char* const arena = Arena(&region);
    if (region.callFault != 0) return false;
    for (int i = 0; i < entry.argCount; ++i) {
        const WireArg& w = region.args[i];
        const gsi::ArgKind kind = entry.args[i].kind;
        if (w.offset == kNull || values[i].pointer == nullptr || !gsi::IsWritten(kind)) continue;
        if (w.bytes != 0) std::memcpy(values[i].pointer, arena + w.offset, w.bytes);
    }
    return true;
}

// Server side: the arguments as the library receives them, pointing into the
// arena. False when the request names bytes outside the arena.
inline bool DecodeRequest(Region& region, const gsi::ExportInfo& entry, gsi::ArgValue* values) {
    unsigned char* const arena = Arena(&region);
    for (int i = 0; i < entry.argCount; ++i) {
        const WireArg& w = region.args[i];
        const gsi::ArgKind kind = entry.args[i].kind;
        values[i].real = IsRealValue(kind) ? std::bit_cast<real_T>(w.value) : 0.0;
        values[i].integer = IsRealValue(kind) ? 0 : static_cast<int_T>(static_cast<std::uint32_t>(w.value));
        values[i].pointer = nullptr;
        if (!gsi::IsPointer(entry.args[i].kind) || w.offset == kNull) continue;
        if (w.offset > kArenaBytes || w.bytes > kArenaBytes - w.offset) return false;
        values[i].pointer = arena + w.offset;
        if (entry.args[i].kind == gsi::ArgKind::TextOut) std::memset(arena + w.offset, kTextFill, w.bytes);
    }
    return true;
}

// Server side, after the call: how much of each text result was written.
inline void EncodeReply(Region& region, const gsi::ExportInfo& entry) {
    const unsigned char* const arena = Arena(&region);
    // cppcheck-suppress duplicateConditionalAssign ; not written when unchanged, so the client keeps its line
    if (region.callFault != 0) region.callFault = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        WireArg& w = region.args[i];
        if (entry.args[i].kind != gsi::ArgKind::TextOut || w.offset == kNull) continue;
        const unsigned char* text = arena + w.offset;
        const void* zero = std::memchr(text, 0, w.bytes);
        if (zero != nullptr) {
            w.bytes = static_cast<std::uint32_t>(static_cast<const unsigned char*>(zero) - text) + 1;
            continue;
        }
        for (std::uint32_t k = 0; k < w.bytes; ++k) {
            if (text[k] != kTextFill) {  // written, but not ended within the room
                region.callFault = 1;
                break;
            }
        }
        w.bytes = 0;
    }
}

// ---------------------------------------------------------------------------
// The fast form (the request's and the reply's own line): for a call with no
// text, no count argument and no held matrix, whose by-value arguments and
// spans fit kPayloadBytes, and, at the call, with no null pointer and no two
// spans that overlap. Its extents follow the sizes alone, which both sides
// know alike (SizeMirror below), so each side works out once, whenever the
// sizes change, where each argument of each export lies in the line (its
// FastPlan); a call is then a few word copies with no walk of the table.

// Bytes of a by-value argument in the fast form.
constexpr std::size_t ValueBytes(gsi::ArgKind kind) { return IsRealValue(kind) ? 8 : 4; }

constexpr bool HasFastShape(const gsi::ExportInfo& entry) {
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::ArgInfo& a = entry.args[i];
        if (a.kind == gsi::ArgKind::TextIn || a.kind == gsi::ArgKind::TextOut) return false;
        if (a.extent == gsi::Extent::CountArgument || a.extent == gsi::Extent::HeldMatrix) return false;
    }
    return true;
}

// Where one export's arguments lie in the request's and the reply's payload,
// and (for the server) in its own arrays, for the sizes in force. The
// payload holds the by-value arguments and every pointer argument's span in
// argument order; the reply the spans the library may write, in argument
// order. Every span is a whole number of 4-byte words (reals and integers).
struct FastPlan {
    struct Piece {
        std::uint8_t arg;    // the argument
        std::uint8_t bytes;  // by value: 8 for a real, 4 for an integer; a pointer: its span
        std::uint8_t at;     // where in the payload
        std::uint8_t local;  // a span on the server: where in its arrays (16-byte aligned)
    };
    bool fast = false;         // the export takes the fast form with these sizes
    std::uint8_t values = 0;   // request pieces that are by-value arguments: the first ones
    std::uint8_t count = 0;    // request pieces: the by-value arguments, then the spans
    std::uint8_t written = 0;  // reply pieces: the spans the library may write
    Piece request[gsi::kMaxArgs] = {};
    Piece reply[gsi::kMaxArgs] = {};
    // Client: the host's arrays (by request piece) of the last call that
    // took the fast form, when checked is set (not after a new plan).
    bool checked = false;
    const void* seen[gsi::kMaxArgs] = {};
};

// Bytes the server's arrays of the fast form need at most: every span at a
// 16-byte boundary.
inline constexpr std::size_t kFastLocalBytes = kPayloadBytes + std::size_t{16} * gsi::kMaxArgs;

inline FastPlan MakeFastPlan(const gsi::ExportInfo& entry, const gsi::Sizes& sizes) {
    FastPlan plan;
    if (!HasFastShape(entry)) return plan;
    FastPlan::Piece spans[gsi::kMaxArgs] = {};
    int spanCount = 0;
    const gsi::ArgValue none[gsi::kMaxArgs] = {};  // no extent of the fast form reads an argument
    std::size_t at = 0;
    std::size_t local = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::ArgKind kind = entry.args[i].kind;
        // In 64 bits: a count near 2^31 of reals does not wrap on a 32-bit side.
        const std::uint64_t bytes = gsi::IsPointer(kind) ? std::uint64_t{gsi::ElementCount(entry, i, none, sizes, gsi::HeldMatrices{})} *
                                                               gsi::ElementSize(kind)
                                                         : ValueBytes(kind);
        if (bytes > kPayloadBytes - at) return FastPlan{};
        const FastPlan::Piece piece{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(bytes), static_cast<std::uint8_t>(at),
                                    static_cast<std::uint8_t>(local)};
        at += static_cast<std::size_t>(bytes);
        if (!gsi::IsPointer(kind)) {
            plan.request[plan.values++] = piece;
            continue;
        }
        spans[spanCount++] = piece;
        if (gsi::IsWritten(kind)) plan.reply[plan.written++] = piece;
        local = (local + static_cast<std::size_t>(bytes) + 15U) & ~std::size_t{15};
    }
    plan.count = plan.values;
    for (int k = 0; k < spanCount; ++k) plan.request[plan.count++] = spans[k];
    // The reply's payload holds the written spans alone, one after another.
    std::size_t back = 0;
    for (int k = 0; k < plan.written; ++k) {
        plan.reply[k].at = static_cast<std::uint8_t>(back);
        back += plan.reply[k].bytes;
    }
    plan.fast = true;
    return plan;
}

// Copies a whole number of 4-byte words (at most kPayloadBytes), as plain
// moves: no call into the C runtime (whose memcpy is an import on Windows),
// and no vector code, whose set-up costs more than such a copy.
KVO_BRIDGE_INLINE void CopyWords(void* to, const void* from, std::size_t bytes) {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, s + i, 8);
        std::memcpy(d + i, &word, 8);
#if defined(__GNUC__)
        __asm__("" : "+r"(i));  // keeps the loop scalar: too short for vectors
#endif
    }
    if ((bytes & 4U) != 0) {
        std::uint32_t word = 0;
        std::memcpy(&word, s + bytes - 4, 4);
        std::memcpy(d + bytes - 4, &word, 4);
    }
}

// Calls f(k) for each k in [Begin, End), unrolled: k is a constant in each call.
template <int Begin, int End, typename F>
KVO_BRIDGE_INLINE void Unrolled(F& f) {
    if constexpr (Begin < End) {
        f(Begin);
        Unrolled<Begin + 1, End>(f);
    }
}

// Which arguments a plan's pieces are: read from the plan (any export), or
// known to the compiler for one export (ExportShape), whose loops then
// unroll into the export's own copies; the sizes come from the plan alike.
// EachValue, EachSpan and EachWritten call f with the index of each piece.
struct PlannedShape {
    const FastPlan& plan;
    [[nodiscard]] int Arg(int k) const { return plan.request[k].arg; }
    [[nodiscard]] bool Real(int k) const { return plan.request[k].bytes == 8; }
    [[nodiscard]] int WrittenArg(int k) const { return plan.reply[k].arg; }
    template <typename F>
    KVO_BRIDGE_INLINE void EachValue(F f) const {
        for (int k = 0; k < plan.values; ++k) f(k);
    }
    template <typename F>
    KVO_BRIDGE_INLINE void EachSpan(F f) const {
        for (int k = plan.values; k < plan.count; ++k) f(k);
    }
    template <typename F>
    KVO_BRIDGE_INLINE void EachWritten(F f) const {
        for (int k = 0; k < plan.written; ++k) f(k);
    }
};

template <gsi::ExportId Id>
struct ExportShape {
    static constexpr const gsi::ExportInfo& kEntry = gsi::ExportOf(Id);
    static_assert(HasFastShape(kEntry), "a shape known to the compiler is that of a fast-form export");
    // The k-th argument that is (pointer) or is not (!pointer) a pointer; the k-th written one.
    static constexpr int Nth(int k, bool pointer, bool written) {
        for (int i = 0; i < kEntry.argCount; ++i) {
            const gsi::ArgKind kind = kEntry.args[i].kind;
            if (gsi::IsPointer(kind) != pointer || (written && !gsi::IsWritten(kind))) continue;
            if (k-- == 0) return i;
        }
        return -1;
    }
    static constexpr int CountOf(bool pointer, bool written) {
        int n = 0;
        while (Nth(n, pointer, written) >= 0) ++n;
        return n;
    }
    static constexpr int kValues = CountOf(false, false);
    static constexpr int kWritten = CountOf(true, true);
    // By piece, as tables: a constant index into them folds to the constant.
    struct Table {
        int arg[gsi::kMaxArgs];
    };
    static constexpr Table kArgs = [] {
        Table t{};
        for (int k = 0; k < kEntry.argCount; ++k) t.arg[k] = k < kValues ? Nth(k, false, false) : Nth(k - kValues, true, false);
        return t;
    }();
    static constexpr Table kWrittenArgs = [] {
        Table t{};
        for (int k = 0; k < kWritten; ++k) t.arg[k] = Nth(k, true, true);
        return t;
    }();
    static constexpr int Arg(int k) { return kArgs.arg[k]; }
    static constexpr bool Real(int k) { return IsRealValue(kEntry.args[kArgs.arg[k]].kind); }
    static constexpr int WrittenArg(int k) { return kWrittenArgs.arg[k]; }
    template <typename F>
    KVO_BRIDGE_INLINE static void EachValue(F f) {
        Unrolled<0, kValues>(f);
    }
    template <typename F>
    KVO_BRIDGE_INLINE static void EachSpan(F f) {
        Unrolled<kValues, kEntry.argCount>(f);
    }
    template <typename F>
    KVO_BRIDGE_INLINE static void EachWritten(F f) {
        Unrolled<0, kWritten>(f);
    }
};

// Client: writes the call into the request's payload by its plan. False when
// this call does not take the fast form (a null pointer, spans that overlap
// or start at one address); nothing is written then. A host passes the same
// arrays call after call: the plan keeps the last ones that passed, which
// need no new look.
template <typename Shape>
KVO_BRIDGE_INLINE bool EncodeFastAs(Shape shape, unsigned char* payload, FastPlan& plan, const gsi::ArgValue* values) {
    bool seen = plan.checked;
    shape.EachSpan([&](int k) KVO_BRIDGE_INLINE_LAMBDA { seen = seen && values[shape.Arg(k)].pointer == plan.seen[k]; });
    if (!seen) {
        std::uintptr_t begins[gsi::kMaxArgs] = {};
        std::uintptr_t ends[gsi::kMaxArgs] = {};
        bool apart = true;
        shape.EachSpan([&](int k) KVO_BRIDGE_INLINE_LAMBDA {
            const auto begin = reinterpret_cast<std::uintptr_t>(values[shape.Arg(k)].pointer);
            const std::uintptr_t end = begin + plan.request[k].bytes;
            apart = apart && begin != 0;
            for (int j = plan.values; j < k; ++j) apart = apart && begin != begins[j] && (begin >= ends[j] || begins[j] >= end);
            begins[k] = begin;
            ends[k] = end;
        });
        if (!apart) return false;
        shape.EachSpan([&](int k) KVO_BRIDGE_INLINE_LAMBDA { plan.seen[k] = values[shape.Arg(k)].pointer; });
        plan.checked = true;
    }
    shape.EachValue([&](int k) KVO_BRIDGE_INLINE_LAMBDA {
        unsigned char* const at = payload + plan.request[k].at;
        if (shape.Real(k)) {
            std::memcpy(at, &values[shape.Arg(k)].real, 8);
        } else {
            const auto word = static_cast<std::uint32_t>(values[shape.Arg(k)].integer);
            std::memcpy(at, &word, 4);
        }
    });
    shape.EachSpan([&](int k) KVO_BRIDGE_INLINE_LAMBDA { CopyWords(payload + plan.request[k].at, values[shape.Arg(k)].pointer, plan.request[k].bytes); });
    return true;
}

// Server: the arguments as the library receives them, the spans copied into
// local (16-byte aligned, kFastLocalBytes). Sets every argument the export
// has (a by-value one's value, a pointer's pointer).
template <typename Shape>
KVO_BRIDGE_INLINE void DecodeFastAs(Shape shape, const unsigned char* payload, const FastPlan& plan, gsi::ArgValue* values,
                                    unsigned char* local) {
    shape.EachValue([&](int k) KVO_BRIDGE_INLINE_LAMBDA {
        const unsigned char* const at = payload + plan.request[k].at;
        gsi::ArgValue& value = values[shape.Arg(k)];
        if (shape.Real(k)) {
            std::memcpy(&value.real, at, 8);
        } else {
            std::uint32_t word = 0;
            std::memcpy(&word, at, 4);
            value.integer = static_cast<int_T>(word);
        }
    });
    shape.EachSpan([&](int k) KVO_BRIDGE_INLINE_LAMBDA {
        const FastPlan::Piece& piece = plan.request[k];
        CopyWords(local + piece.local, payload + piece.at, piece.bytes);
        values[shape.Arg(k)].pointer = local + piece.local;
    });
}

// Server, after the call: the spans the library may write, into the reply's payload.
template <typename Shape>
KVO_BRIDGE_INLINE void EncodeFastReplyAs(Shape shape, unsigned char* payload, const FastPlan& plan, const unsigned char* local) {
    shape.EachWritten([&](int k) KVO_BRIDGE_INLINE_LAMBDA {
        const FastPlan::Piece& piece = plan.reply[k];
        CopyWords(payload + piece.at, local + piece.local, piece.bytes);
    });
}

// Client, after the reply: the written spans back into the host's memory.
template <typename Shape>
KVO_BRIDGE_INLINE void DecodeFastReplyAs(Shape shape, const unsigned char* payload, const FastPlan& plan, const gsi::ArgValue* values) {
    shape.EachWritten([&](int k) KVO_BRIDGE_INLINE_LAMBDA {
        const FastPlan::Piece& piece = plan.reply[k];
        CopyWords(values[shape.WrittenArg(k)].pointer, payload + piece.at, piece.bytes);
    });
}

// The exports whose shape the compiler knows: the calls of an integration
// point and of an event. The others walk their plan.
#define KVO_BRIDGE_FOR_EACH_SHAPED(X) X(GSI_GetY) X(GSI_GetDX) X(GSI_GetDiscY) X(GSI_DeltaT)

// Calls f with the export's shape: the one the compiler knows where there is
// one, else its plan's.
template <typename F>
KVO_BRIDGE_INLINE decltype(auto) WithShape(gsi::ExportId id, const FastPlan& plan, F f) {
    switch (id) {
#define KVO_BRIDGE_CASE(name) \
    case gsi::ExportId::name: return f(ExportShape<gsi::ExportId::name>{});
        KVO_BRIDGE_FOR_EACH_SHAPED(KVO_BRIDGE_CASE)
#undef KVO_BRIDGE_CASE
        default: return f(PlannedShape{plan});
    }
}

// The four steps of the fast form for any export.
inline bool EncodeFast(gsi::ExportId id, unsigned char* payload, FastPlan& plan, const gsi::ArgValue* values) {
    return WithShape(id, plan, [&](auto shape) KVO_BRIDGE_INLINE_LAMBDA { return EncodeFastAs(shape, payload, plan, values); });
}
inline void DecodeFast(gsi::ExportId id, const unsigned char* payload, const FastPlan& plan, gsi::ArgValue* values, unsigned char* local) {
    WithShape(id, plan, [&](auto shape) KVO_BRIDGE_INLINE_LAMBDA { DecodeFastAs(shape, payload, plan, values, local); });
}
inline void EncodeFastReply(gsi::ExportId id, unsigned char* payload, const FastPlan& plan, const unsigned char* local) {
    WithShape(id, plan, [&](auto shape) KVO_BRIDGE_INLINE_LAMBDA { EncodeFastReplyAs(shape, payload, plan, local); });
}
inline void DecodeFastReply(gsi::ExportId id, const unsigned char* payload, const FastPlan& plan, const gsi::ArgValue* values) {
    WithShape(id, plan, [&](auto shape) KVO_BRIDGE_INLINE_LAMBDA { DecodeFastReplyAs(shape, payload, plan, values); });
}

// The WireSizes field of a size (0 to 4), or -1 for an extent that is none.
constexpr int SizeFieldIndex(gsi::Extent e) {
    switch (e) {
        case gsi::Extent::NumU: return 0;
        case gsi::Extent::NumY: return 1;
        case gsi::Extent::NumX: return 2;
        case gsi::Extent::NumDiscX: return 3;
        case gsi::Extent::NumParameters: return 4;
        default: return -1;
    }
}

// Which of the sizes (one bit per WireSizes field) a call's extents follow.
constexpr unsigned SizesNeeded(const gsi::ExportInfo& entry) {
    unsigned need = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::Extent e = entry.args[i].extent;
        if (SizeFieldIndex(e) >= 0) need |= 1U << static_cast<unsigned>(SizeFieldIndex(e));
        if (e == gsi::Extent::CountArgument) need |= 16U;
        if (e == gsi::Extent::HeldMatrix) need |= 7U;
    }
    return need;
}

// How a call bears on the sizes, from the table's columns: the WireSizes
// field its query reports, kChangesSizes for a call that may change them,
// else kNotFollowed.
inline constexpr int kNotFollowed = -1;
inline constexpr int kChangesSizes = -2;
constexpr int SizesFollowed(const gsi::ExportInfo& entry) {
    if (entry.changesSizes) return kChangesSizes;
    if (entry.reports != gsi::Extent::None) return SizeFieldIndex(entry.reports);
    return kNotFollowed;
}

// A table of f over the exports, indexed by ExportId.
template <typename T, typename F>
constexpr std::array<T, gsi::kExportCount> PerExport(F f) {
    std::array<T, gsi::kExportCount> table{};
    for (std::size_t i = 0; i < gsi::kExportCount; ++i) table[i] = f(gsi::kExports[i]);
    return table;
}
inline constexpr auto kSizesNeeded = PerExport<unsigned>([](const gsi::ExportInfo& e) { return SizesNeeded(e); });
inline constexpr auto kSizesFollowed = PerExport<int>([](const gsi::ExportInfo& e) { return SizesFollowed(e); });
// The call bears on the sizes: a size query or a call that may change them.
constexpr bool BearsOnSizes(gsi::ExportId id) { return kSizesFollowed[static_cast<std::size_t>(id)] != kNotFollowed; }

// What the library wrote into one int_T argument of a call (a size query's
// count and status, GSI_GetPartials' status), as it lies in the server's
// memory once the call has returned: the reply's line in the fast form (the
// server's own arrays, one per argument), the arena in the general form.
// Both sides read the same bytes of the region, never the host's memory, so
// both reach the same answer. False for a null argument. These are the
// bytes the library wrote last: a status (every export writes it last)
// whatever it shares, but not a value written before another argument that
// shares its bytes (SharesBytes).
inline bool WrittenInt(const Region& region, int arg, bool fast, const FastPlan& plan, int_T& value) {
    if (fast) {
        for (int k = 0; k < plan.written; ++k) {
            if (plan.reply[k].arg != arg) continue;
            std::memcpy(&value, region.reply + plan.reply[k].at, sizeof value);
            return true;
        }
        return false;
    }
    const WireArg& w = region.args[arg];
    if (w.offset == kNull || w.offset > kArenaBytes - sizeof value) return false;
    std::memcpy(&value, Arena(&region) + w.offset, sizeof value);
    return true;
}

// In the general form: another argument the library may write shares bytes
// with argument arg (in the fast form every argument has its own array).
inline bool SharesBytes(const Region& region, const gsi::ExportInfo& entry, int arg) {
    const WireArg& w = region.args[arg];
    for (int j = 0; j < entry.argCount; ++j) {
        const WireArg& other = region.args[j];
        if (j == arg || other.offset == kNull || !gsi::IsWritten(entry.args[j].kind)) continue;
        if (other.offset < std::uint64_t{w.offset} + w.bytes && w.offset < std::uint64_t{other.offset} + other.bytes) return true;
    }
    return false;
}

// GSI_GetPartials' status as the library wrote it (general form), 1 for a null one.
inline int_T WrittenStatus(const Region& region, const gsi::ExportInfo& entry) {
    const WireArg& w = region.args[gsi::StatusIndex(entry)];
    int_T status = 1;
    if (w.offset != kNull && w.offset <= kArenaBytes - sizeof status) std::memcpy(&status, Arena(&region) + w.offset, sizeof status);
    return status;
}

// ---------------------------------------------------------------------------
// The sizes each side knows, kept alike on both: both follow the same calls
// by the table's columns, from the same bytes of the region (what the
// library wrote, never the host's memory after the write-back). A size query
// sets its size where the library's count can be read; a call that may
// change the sizes makes them unknown, and the client asks the library's size
// queries (kQuerySizes) before a call whose extents need a size it does not
// know: at the start, after such a call, and after a query whose count the
// library's own status wrote over while the size was unknown. With the
// sizes, each export's FastPlan.
class SizeMirror {
public:
    static constexpr unsigned kAll = 31;  // one bit per WireSizes field

    SizeMirror() { Replan(); }

    [[nodiscard]] bool Knows(const gsi::ExportInfo& entry) const { return (kSizesNeeded[static_cast<std::size_t>(entry.id)] & ~known_) == 0; }
    [[nodiscard]] const gsi::Sizes& Sizes() const { return sizes_; }
    // The export's fast form for the sizes known; not fast while a size it needs is unknown.
    [[nodiscard]] const FastPlan& Plan(gsi::ExportId id) const { return plans_[static_cast<std::size_t>(id)]; }
    [[nodiscard]] FastPlan& Plan(gsi::ExportId id) { return plans_[static_cast<std::size_t>(id)]; }
    void SetAll(const gsi::Sizes& sizes) {
        sizes_ = sizes;
        known_ = kAll;
        Replan();
    }
    void Forget() {
        known_ = 0;
        Replan();
    }

    // After a call that took the fast form (Fast) or the general form, from
    // its results in the region: a size query whose count the library's
    // writes left readable sets its size (a failed query or a negative count
    // is 0, as the server's queries count them); one whose count is not
    // readable (null, or sharing its bytes with the status) leaves what is
    // known as it was, as a query changes no size; a call that may change
    // the sizes makes them unknown. The calls of an integration point bear
    // on no size: one look at a table is all that lies on their way (out of
    // line, so that the client's common case stays small enough to be
    // inlined into every export).
    template <bool Fast>
#if defined(__GNUC__)
    [[gnu::noinline]]
#endif
    void Follow(const gsi::ExportInfo& entry, const Region& region) {
        if (BearsOnSizes(entry.id)) FollowSizes(entry, region, Fast, kSizesFollowed[static_cast<std::size_t>(entry.id)]);
    }
    void Follow(const gsi::ExportInfo& entry, const Region& region, bool fast) {
        if (fast) Follow<true>(entry, region);
        else Follow<false>(entry, region);
    }

private:
#if defined(__GNUC__)
    [[gnu::noinline]]
#endif
    void FollowSizes(const gsi::ExportInfo& entry, const Region& region, bool fast, int field) {
        if (field == kChangesSizes) {
            if (known_ != 0) Forget();
            return;
        }
        const FastPlan& plan = plans_[static_cast<std::size_t>(entry.id)];
        int_T count = 0;
        int_T status = 0;
        if (!WrittenInt(region, 0, fast, plan, count) || !WrittenInt(region, 1, fast, plan, status)) return;
        if (!fast && SharesBytes(region, entry, 0)) return;  // the count, written first, is gone
        int_T* const size = gsi::SizeField(sizes_, entry.reports);
        if (size == nullptr) return;  // not a size query (the table's checks rule it out)
        const int_T now = gsi::AnsweredSize(count, status);
        const unsigned known = known_ | (1U << static_cast<unsigned>(field));
        if (*size == now && known == known_) return;  // a host asking its sizes again changes nothing
        *size = now;
        known_ = known;
        Replan();
    }

    void Replan() {
        for (std::size_t i = 0; i < gsi::kExportCount; ++i) {
            plans_[i] = (kSizesNeeded[i] & ~known_) == 0 ? MakeFastPlan(gsi::kExports[i], sizes_) : FastPlan{};
        }
    }

    gsi::Sizes sizes_;
    unsigned known_ = 0;
    FastPlan plans_[gsi::kExportCount];
};

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_CODEC_H
