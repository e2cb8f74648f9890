// Encodes calls into the trace format, through a buffer, for the proxy.
// Free of exceptions; the buffer and the repeat slots are the only heap use,
// and both grow only when a call brings more data than they hold, so a host's
// steady run of calls allocates nothing.
//
// Begin and End are templates on the export: the argument table is read at
// compile time, so that each export's recorder is straight-line code.
#ifndef KVO_TRACE_TRACE_WRITER_H
#define KVO_TRACE_TRACE_WRITER_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "gsi_calls.h"
#include "size_tracker.h"
#include "trace_format.h"

namespace kvo::trace {

// Receives the encoded bytes; false when they could not be written.
using TraceSink = bool (*)(void* context, const std::uint8_t* data, std::size_t size);

class TraceWriter {
public:
    // Starts a trace: the header goes to the sink at once. origin is the clock
    // reading the first call's start is measured from. With flushEveryCall
    // the bytes go to the sink at the start and at the end of every call, so
    // that a crash loses nothing; otherwise when the buffer is full, at
    // Flush and at Close. False if the buffer cannot be had or written.
    bool Open(TraceSink sink, void* context, std::uint64_t ticksPerSecond, std::uint64_t origin,
              bool flushEveryCall);
    // A line of text in the trace (what was loaded, what failed).
    void Note(const char* text);

    // Records what the library receives: the arguments before the call.
    template <gsi::ExportId kId>
    void Begin(const gsi::ArgValue* values, const SizeTracker& sizes, std::uint64_t start);
    // Records what the library leaves: the results after the call.
    template <gsi::ExportId kId>
    void End(const gsi::ArgValue* values, std::uint64_t end);

    // Hands the whole records buffered so far to the sink.
    bool Flush();
    // Flushes and gives back the buffer and the slots.
    void Close();

    [[nodiscard]] bool failed() const { return failed_; }

private:
    struct Slot {
        real_T* values;
        std::size_t count;     // kNoRepeat when the last block is unknown
        std::size_t capacity;
    };
    static constexpr std::size_t kNoRepeat = ~std::size_t{0};
    static constexpr std::size_t kBufferSize = std::size_t{64} * 1024;

    bool Reserve(std::size_t bytes) {
        return !failed_ && (capacity_ - size_ >= bytes || Grow(bytes));
    }
    bool Grow(std::size_t bytes);
    // Remembers a block that differs from the slot's last one.
    static void Keep(Slot& slot, const real_T* values, std::size_t n);

    std::uint8_t* PutBlock(std::uint8_t* p, int slot, const real_T* values, std::size_t n) {
        Slot& s = slots_[slot];
        bool same = s.count == n;
        for (std::size_t i = 0; same && i < n; ++i) {
            same = std::bit_cast<std::uint64_t>(s.values[i]) == std::bit_cast<std::uint64_t>(values[i]);
        }
        if (same) {
            *p++ = kBlockRepeat;
            return p;
        }
        *p++ = kBlockRaw;
        for (std::size_t i = 0; i < n; ++i) p = PutDouble(p, values[i]);
        Keep(s, values, n);
        return p;
    }
    static std::uint8_t* PutInt(std::uint8_t* p, int_T v) { return PutVarint(p, ZigZag(v)); }
    static std::uint8_t* PutText(std::uint8_t* p, const char* text);
    static std::uint8_t* PutTextIn(std::uint8_t* p, const char* text);
    static std::size_t TextLength(const char* text);

    template <gsi::ExportId kId, std::size_t I>
    std::size_t ArgBound(const gsi::ArgValue* values, const SizeTracker& sizes);
    template <gsi::ExportId kId, std::size_t... I>
    std::size_t RecordBound(const gsi::ArgValue* values, const SizeTracker& sizes, std::index_sequence<I...> /*args*/) {
        return (1 + 3 * kMaxVarintBytes) + (ArgBound<kId, I>(values, sizes) + ... + 0);
    }
    template <gsi::ExportId kId, std::size_t... I>
    std::uint8_t* PutAllBefore(std::uint8_t* p, const gsi::ArgValue* values, std::index_sequence<I...> /*args*/) {
        ((p = PutBefore<kId, I>(p, values)), ...);
        return p;
    }
    template <gsi::ExportId kId, std::size_t... I>
    std::uint8_t* PutAllAfter(std::uint8_t* p, const gsi::ArgValue* values, std::index_sequence<I...> /*args*/) {
        ((p = PutAfter<kId, I>(p, values[I])), ...);
        return p;
    }
    template <gsi::ExportId kId, std::size_t I>
    std::uint8_t* PutBefore(std::uint8_t* p, const gsi::ArgValue* values);
    template <gsi::ExportId kId, std::size_t I>
    int AliasOf(const gsi::ArgValue* values) const;
    template <gsi::ExportId kId, std::size_t I>
    std::uint8_t* PutRealsBefore(std::uint8_t* p, const gsi::ArgValue* values);
    template <gsi::ExportId kId, std::size_t I>
    std::uint8_t* PutIntBefore(std::uint8_t* p, const gsi::ArgValue* values);
    template <gsi::ExportId kId, std::size_t I>
    std::uint8_t* PutAfter(std::uint8_t* p, const gsi::ArgValue& v);

    TraceSink sink_ = nullptr;
    void* context_ = nullptr;
    bool flushEveryCall_ = false;
    bool failed_ = false;
    std::uint8_t* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::uint64_t lastEnd_ = 0;
    std::uint64_t start_ = 0;
    std::size_t counts_[gsi::kMaxArgs] = {};
    std::uint8_t hostFirst_[gsi::kMaxArgs] = {};  // text buffers: the host's first byte
    Slot slots_[kSlots.count] = {};
};

// ---------------------------------------------------------------------------
// The per-export recorders. trace/README.md gives the layout they write.

// The most bytes argument I can take in the record, and its extent in counts_.
template <gsi::ExportId kId, std::size_t I>
std::size_t TraceWriter::ArgBound(const gsi::ArgValue* values, const SizeTracker& sizes) {
    constexpr const gsi::ExportInfo& entry = gsi::ExportOf(kId);
    constexpr gsi::ArgKind kind = entry.args[I].kind;
    using gsi::ArgKind;
    if constexpr (kind == ArgKind::Real) return 9;
    else if constexpr (kind == ArgKind::IgnoredReal) return 8;
    else if constexpr (kind == ArgKind::Int || kind == ArgKind::IgnoredInt) return 5;
    else if constexpr (kind == ArgKind::Char) return 1;
    else if constexpr (kind == ArgKind::IntOut || kind == ArgKind::Status) {
        counts_[I] = 1;
        return 11;
    }
    else if constexpr (kind == ArgKind::TextIn) return kMaxVarintBytes + kTextLimit;
    else if constexpr (kind == ArgKind::TextOut) return 1 + kMaxVarintBytes + kTextLimit;  // NOLINT(bugprone-branch-clone)
    else {
        counts_[I] = values[I].pointer != nullptr ? sizes.Count(entry, static_cast<int>(I), values) : 0;
        return kMaxVarintBytes + 2 * (1 + 8 * counts_[I]);
    }
}

// The earlier argument the host passed the same array or integer as argument
// I (the same address, element size and extent), or -1.
template <gsi::ExportId kId, std::size_t I>
int TraceWriter::AliasOf(const gsi::ArgValue* values) const {
    constexpr const gsi::ExportInfo& entry = gsi::ExportOf(kId);
    for (std::size_t j = 0; j < I; ++j) {
        if (values[j].pointer == values[I].pointer &&
            gsi::ElementSize(entry.args[j].kind) == gsi::ElementSize(entry.args[I].kind) && counts_[j] == counts_[I]) {
            return static_cast<int>(j);
        }
    }
    return -1;
}

// A real array: 0 null, 1 and the earlier argument it is, or its extent + 2 and its block.
template <gsi::ExportId kId, std::size_t I>
std::uint8_t* TraceWriter::PutRealsBefore(std::uint8_t* p, const gsi::ArgValue* values) {
    const void* array = values[I].pointer;
    if (array == nullptr) {
        *p++ = 0;
    } else if (const int alias = AliasOf<kId, I>(values); alias >= 0) {
        *p++ = 1;
        *p++ = static_cast<std::uint8_t>(alias);
    } else {
        p = PutVarint(p, counts_[I] + 2);
        if (counts_[I] > 0) p = PutBlock(p, SlotOf(kId, static_cast<int>(I)), static_cast<const real_T*>(array), counts_[I]);
    }
    return p;
}

// An integer the library writes: 0 null, 1 and its value, or 2 and the earlier argument it is.
template <gsi::ExportId kId, std::size_t I>
std::uint8_t* TraceWriter::PutIntBefore(std::uint8_t* p, const gsi::ArgValue* values) {
    const void* integer = values[I].pointer;
    if (integer == nullptr) {
        *p++ = 0;
    } else if (const int alias = AliasOf<kId, I>(values); alias >= 0) {
        *p++ = 2;
        *p++ = static_cast<std::uint8_t>(alias);
    } else {
        *p++ = 1;
        p = PutInt(p, *static_cast<const int_T*>(integer));
    }
    return p;
}

template <gsi::ExportId kId, std::size_t I>
std::uint8_t* TraceWriter::PutBefore(std::uint8_t* p, const gsi::ArgValue* values) {
    const gsi::ArgValue& v = values[I];
    constexpr gsi::ArgKind kind = gsi::ExportOf(kId).args[I].kind;
    constexpr int slot = SlotOf(kId, static_cast<int>(I));
    using gsi::ArgKind;
    if constexpr (kind == ArgKind::Real) {
        p = PutBlock(p, slot, &v.real, 1);
    } else if constexpr (kind == ArgKind::IgnoredReal) {
        p = PutDouble(p, v.real);
    } else if constexpr (kind == ArgKind::Int || kind == ArgKind::IgnoredInt) {
        p = PutInt(p, v.integer);
    } else if constexpr (kind == ArgKind::Char) {
        *p++ = static_cast<std::uint8_t>(v.integer);
    } else if constexpr (kind == ArgKind::RealsIn || kind == ArgKind::RealsInOut || kind == ArgKind::RealsOut) {
        p = PutRealsBefore<kId, I>(p, values);
    } else if constexpr (kind == ArgKind::IntOut || kind == ArgKind::Status) {
        p = PutIntBefore<kId, I>(p, values);
    } else if constexpr (kind == ArgKind::TextIn) {
        p = PutTextIn(p, static_cast<const char*>(v.pointer));
    } else if constexpr (kind == ArgKind::TextOut) {
        *p++ = v.pointer != nullptr ? 1 : 0;
        if (v.pointer != nullptr) {
            auto* first = static_cast<std::uint8_t*>(v.pointer);
            hostFirst_[I] = *first;
            *first = MarkFor(*first);
        }
    }
    return p;
}

template <gsi::ExportId kId, std::size_t I>
std::uint8_t* TraceWriter::PutAfter(std::uint8_t* p, const gsi::ArgValue& v) {
    constexpr gsi::ArgKind kind = gsi::ExportOf(kId).args[I].kind;
    constexpr int slot = SlotOf(kId, static_cast<int>(I));
    using gsi::ArgKind;
    if (v.pointer == nullptr) return p;
    if constexpr (kind == ArgKind::RealsInOut || kind == ArgKind::RealsOut) {
        if (counts_[I] > 0) p = PutBlock(p, slot, static_cast<const real_T*>(v.pointer), counts_[I]);
    } else if constexpr (kind == ArgKind::IntOut || kind == ArgKind::Status) {
        p = PutInt(p, *static_cast<const int_T*>(v.pointer));
    } else if constexpr (kind == ArgKind::TextOut) {
        auto* first = static_cast<std::uint8_t*>(v.pointer);
        if (*first == MarkFor(hostFirst_[I])) {
            *first = hostFirst_[I];  // not written: the host's buffer as it was
            *p++ = 0;
        } else {
            p = PutText(p, static_cast<const char*>(v.pointer));
        }
    }
    return p;
}

template <gsi::ExportId kId>
void TraceWriter::Begin(const gsi::ArgValue* values, const SizeTracker& sizes, std::uint64_t start) {
    constexpr auto kArgs = static_cast<std::size_t>(gsi::ExportOf(kId).argCount);
    if (!Reserve(RecordBound<kId>(values, sizes, std::make_index_sequence<kArgs>{}))) return;
    if (start < lastEnd_) start = lastEnd_;
    start_ = start;
    std::uint8_t* p = buffer_ + size_;
    *p++ = static_cast<std::uint8_t>(kId);
    *p++ = 1;  // calls are numbered one by one: the number's increase
    p = PutVarint(p, start - lastEnd_);
    p = PutAllBefore<kId>(p, values, std::make_index_sequence<kArgs>{});
    size_ = static_cast<std::size_t>(p - buffer_);
    if (flushEveryCall_) Flush();
}

template <gsi::ExportId kId>
void TraceWriter::End(const gsi::ArgValue* values, std::uint64_t end) {
    if (failed_) return;
    constexpr auto kArgs = static_cast<std::size_t>(gsi::ExportOf(kId).argCount);
    if (end < start_) end = start_;
    std::uint8_t* p = buffer_ + size_;
    p = PutVarint(p, end - start_);
    lastEnd_ = end;
    p = PutAllAfter<kId>(p, values, std::make_index_sequence<kArgs>{});
    size_ = static_cast<std::size_t>(p - buffer_);
    if (flushEveryCall_) Flush();
}

}  // namespace kvo::trace

#endif  // KVO_TRACE_TRACE_WRITER_H
