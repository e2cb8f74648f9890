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
#else
#define KVO_BRIDGE_INLINE inline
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
// The sizes each side knows, kept alike on both: both follow the same calls
// by the same rule (the client with the host's results, the server with
// the library's, which are the same bytes). The client asks the library's
// size queries (kQuerySizes) before a call whose extents need a size it does
// not know: at the start, and after a call that may change the sizes.
class SizeMirror {
public:
    static constexpr unsigned kAll = 31;  // one bit per WireSizes field

    // Which of the sizes a call's extents follow.
    static unsigned Needed(const gsi::ExportInfo& entry) {
        unsigned need = 0;
        for (int i = 0; i < entry.argCount; ++i) {
            switch (entry.args[i].extent) {
                case gsi::Extent::NumU: need |= 1U; break;
                case gsi::Extent::NumY: need |= 2U; break;
                case gsi::Extent::NumX: need |= 4U; break;
                case gsi::Extent::NumDiscX: need |= 8U; break;
                case gsi::Extent::NumParameters: case gsi::Extent::CountArgument: need |= 16U; break;
                case gsi::Extent::HeldMatrix: need |= 7U; break;
                default: break;
            }
        }
        return need;
    }

    [[nodiscard]] bool Knows(const gsi::ExportInfo& entry) const { return (Needed(entry) & ~known_) == 0; }
    [[nodiscard]] const gsi::Sizes& Sizes() const { return sizes_; }
    void SetAll(const gsi::Sizes& sizes) {
        sizes_ = sizes;
        known_ = kAll;
    }
    void Forget() { known_ = 0; }

    // After a call: a size query sets its size (a failed query or a negative
    // count is 0, as the server's queries count them); a call that may
    // change the sizes makes them unknown.
    void Follow(const gsi::ExportInfo& entry, const gsi::ArgValue* values) {
        using gsi::ExportId;
        if (entry.id == ExportId::GSI_Initialize || entry.id == ExportId::GSI_Terminate || entry.id == ExportId::GSI_SetParameters) {
            known_ = 0;
            return;
        }
        int_T* const fields[] = {&sizes_.numU, &sizes_.numY, &sizes_.numX, &sizes_.numDiscX, &sizes_.numParameters};
        const ExportId queries[] = {ExportId::GSI_GetNumU, ExportId::GSI_GetNumY, ExportId::GSI_GetNumX, ExportId::GSI_GetNumDiscX,
                                    ExportId::GSI_GetNumParameters};
        for (unsigned bit = 0; bit < 5; ++bit) {
            if (entry.id != queries[bit]) continue;
            const auto* count = static_cast<const int_T*>(values[0].pointer);
            const auto* status = static_cast<const int_T*>(values[1].pointer);
            if (count == nullptr || status == nullptr) return;
            *fields[bit] = *status == 0 && *count > 0 ? *count : 0;
            known_ |= 1U << bit;
        }
    }

private:
    gsi::Sizes sizes_;
    unsigned known_ = 0;
};

// ---------------------------------------------------------------------------
// The fast form (the request's and the reply's own line): for a call with no
// text, no count argument and no held matrix, no null pointer and no two
// spans that overlap, whose by-value arguments and spans fit kPayloadBytes.
// Its extents follow the sizes alone, which both sides know alike.

// Bytes of a by-value argument in the fast form.
constexpr std::size_t ValueBytes(gsi::ArgKind kind) { return IsRealValue(kind) ? 8 : 4; }

// No extent of the fast form reads the arguments or the held matrices.
inline constexpr gsi::HeldMatrices kNoneHeld{};
inline constexpr gsi::ArgValue kNoValues[gsi::kMaxArgs] = {};

// Bytes of pointer argument arg by the sizes alone (the fast form's exports).
KVO_BRIDGE_INLINE std::size_t FastSpan(const gsi::ExportInfo& entry, int arg, const gsi::Sizes& sizes) {
    return gsi::ElementCount(entry, arg, kNoValues, sizes, kNoneHeld) * gsi::ElementSize(entry.args[arg].kind);
}

constexpr bool HasFastShape(const gsi::ExportInfo& entry) {
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::ArgInfo& a = entry.args[i];
        if (a.kind == gsi::ArgKind::TextIn || a.kind == gsi::ArgKind::TextOut) return false;
        if (a.extent == gsi::Extent::CountArgument || a.extent == gsi::Extent::HeldMatrix) return false;
    }
    return true;
}

// Client: writes the call into the request's payload. False when it does
// not take the fast form (nothing of the payload is then used).
KVO_BRIDGE_INLINE bool EncodeFast(unsigned char* payload, const gsi::ExportInfo& entry, const gsi::ArgValue* values, const gsi::Sizes& sizes) {
    if (!HasFastShape(entry)) return false;
    std::uintptr_t begins[gsi::kMaxArgs] = {};
    std::uintptr_t ends[gsi::kMaxArgs] = {};
    std::size_t total = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        if (!gsi::IsPointer(entry.args[i].kind)) {
            total += ValueBytes(entry.args[i].kind);
            continue;
        }
        if (values[i].pointer == nullptr) return false;
        const std::size_t bytes = FastSpan(entry, i, sizes);
        begins[i] = reinterpret_cast<std::uintptr_t>(values[i].pointer);
        ends[i] = begins[i] + bytes;
        for (int j = 0; j < i; ++j) {
            if (ends[j] == 0) continue;  // not a pointer
            if (begins[i] == begins[j] || (begins[i] < ends[j] && begins[j] < ends[i])) return false;
        }
        total += bytes;
    }
    if (total > kPayloadBytes) return false;
    std::size_t at = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::ArgKind kind = entry.args[i].kind;
        if (IsRealValue(kind)) {
            std::memcpy(payload + at, &values[i].real, 8);
            at += 8;
        } else if (!gsi::IsPointer(kind)) {
            const auto word = static_cast<std::uint32_t>(values[i].integer);
            std::memcpy(payload + at, &word, 4);
            at += 4;
        } else if (values[i].pointer != nullptr) {  // never null here: such a call takes the general form
            std::memcpy(payload + at, values[i].pointer, ends[i] - begins[i]);
            at += ends[i] - begins[i];
        }
    }
    return true;
}

// Server: the arguments as the library receives them, the spans copied into
// local (16-byte aligned, at least kPayloadBytes + 16 * kMaxArgs bytes), each
// at a 16-byte boundary.
KVO_BRIDGE_INLINE void DecodeFast(const unsigned char* payload, const gsi::ExportInfo& entry, const gsi::Sizes& sizes, gsi::ArgValue* values,
                       unsigned char* local) {
    std::size_t at = 0;
    std::size_t place = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::ArgKind kind = entry.args[i].kind;
        values[i] = gsi::ArgValue{};
        if (IsRealValue(kind)) {
            std::memcpy(&values[i].real, payload + at, 8);
            at += 8;
        } else if (!gsi::IsPointer(kind)) {
            std::uint32_t word = 0;
            std::memcpy(&word, payload + at, 4);
            values[i].integer = static_cast<int_T>(word);
            at += 4;
        } else {
            const std::size_t bytes = FastSpan(entry, i, sizes);
            std::memcpy(local + place, payload + at, bytes);
            values[i].pointer = local + place;
            place = (place + bytes + 15U) & ~std::size_t{15};
            at += bytes;
        }
    }
}

// Server, after the call: the spans the library may write, into the reply's payload.
KVO_BRIDGE_INLINE void EncodeFastReply(unsigned char* payload, const gsi::ExportInfo& entry, const gsi::Sizes& sizes, const gsi::ArgValue* values) {
    std::size_t at = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        if (!gsi::IsWritten(entry.args[i].kind)) continue;
        const std::size_t bytes = FastSpan(entry, i, sizes);
        std::memcpy(payload + at, values[i].pointer, bytes);
        at += bytes;
    }
}

// Client, after the reply: the written spans back into the host's memory.
KVO_BRIDGE_INLINE void DecodeFastReply(const unsigned char* payload, const gsi::ExportInfo& entry, const gsi::Sizes& sizes, const gsi::ArgValue* values) {
    std::size_t at = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        if (!gsi::IsWritten(entry.args[i].kind)) continue;
        const std::size_t bytes = FastSpan(entry, i, sizes);
        if (values[i].pointer != nullptr) std::memcpy(values[i].pointer, payload + at, bytes);  // never null in the fast form
        at += bytes;
    }
}

// ---------------------------------------------------------------------------
// The fast form specialised for one export: the functions above with its
// entry of the table as a constant, so that a call of an integration point
// copies its arguments straight, the table still deciding every byte.
template <gsi::ExportId Id>
struct FastCall {
    static constexpr const gsi::ExportInfo& kEntry = gsi::ExportOf(Id);
    static_assert(HasFastShape(kEntry), "a specialised export takes the fast form");
    static bool Encode(unsigned char* payload, const gsi::ArgValue* values, const gsi::Sizes& sizes) {
        return EncodeFast(payload, kEntry, values, sizes);
    }
    static void Decode(const unsigned char* payload, const gsi::Sizes& sizes, gsi::ArgValue* values, unsigned char* local) {
        DecodeFast(payload, kEntry, sizes, values, local);
    }
    static void EncodeReply(unsigned char* payload, const gsi::Sizes& sizes, const gsi::ArgValue* values) {
        EncodeFastReply(payload, kEntry, sizes, values);
    }
    static void DecodeReply(const unsigned char* payload, const gsi::Sizes& sizes, const gsi::ArgValue* values) {
        DecodeFastReply(payload, kEntry, sizes, values);
    }
};

// The exports with a specialised fast form: the two calls of an integration point.
#define KVO_BRIDGE_FOR_EACH_SPECIALISED(X) X(GSI_GetY) X(GSI_GetDX)

// The fast form of any export: the specialised one where there is one.
inline bool EncodeFastAny(unsigned char* payload, const gsi::ExportInfo& entry, const gsi::ArgValue* values, const gsi::Sizes& sizes) {
    switch (entry.id) {
#define KVO_BRIDGE_CASE(name) \
    case gsi::ExportId::name: return FastCall<gsi::ExportId::name>::Encode(payload, values, sizes);
        KVO_BRIDGE_FOR_EACH_SPECIALISED(KVO_BRIDGE_CASE)
#undef KVO_BRIDGE_CASE
        default: return EncodeFast(payload, entry, values, sizes);
    }
}
inline void DecodeFastAny(const unsigned char* payload, const gsi::ExportInfo& entry, const gsi::Sizes& sizes, gsi::ArgValue* values,
                          unsigned char* local) {
    switch (entry.id) {
#define KVO_BRIDGE_CASE(name) \
    case gsi::ExportId::name: return FastCall<gsi::ExportId::name>::Decode(payload, sizes, values, local);
        KVO_BRIDGE_FOR_EACH_SPECIALISED(KVO_BRIDGE_CASE)
#undef KVO_BRIDGE_CASE
        default: return DecodeFast(payload, entry, sizes, values, local);
    }
}
inline void EncodeFastReplyAny(unsigned char* payload, const gsi::ExportInfo& entry, const gsi::Sizes& sizes, const gsi::ArgValue* values) {
    switch (entry.id) {
#define KVO_BRIDGE_CASE(name) \
    case gsi::ExportId::name: return FastCall<gsi::ExportId::name>::EncodeReply(payload, sizes, values);
        KVO_BRIDGE_FOR_EACH_SPECIALISED(KVO_BRIDGE_CASE)
#undef KVO_BRIDGE_CASE
        default: return EncodeFastReply(payload, entry, sizes, values);
    }
}
inline void DecodeFastReplyAny(const unsigned char* payload, const gsi::ExportInfo& entry, const gsi::Sizes& sizes,
                               const gsi::ArgValue* values) {
    switch (entry.id) {
#define KVO_BRIDGE_CASE(name) \
    case gsi::ExportId::name: return FastCall<gsi::ExportId::name>::DecodeReply(payload, sizes, values);
        KVO_BRIDGE_FOR_EACH_SPECIALISED(KVO_BRIDGE_CASE)
#undef KVO_BRIDGE_CASE
        default: return DecodeFastReply(payload, entry, sizes, values);
    }
}

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_CODEC_H
