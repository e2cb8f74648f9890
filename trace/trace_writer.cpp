#include "trace_writer.h"

#include <cstdlib>
#include <cstring>

namespace kvo::trace {

using gsi::ArgKind;

namespace {

// The most bytes the record of a call can take, from the extents of its arrays.
std::size_t RecordBound(const gsi::ExportSpec& spec, const std::size_t* counts) {
    std::size_t bound = 1 + 3 * kMaxVarintBytes;
    for (int i = 0; i < spec.argCount; ++i) {
        switch (spec.args[i].kind) {
            case ArgKind::Real: bound += 9; break;
            case ArgKind::IgnoredReal: bound += 8; break;
            case ArgKind::Int: case ArgKind::IgnoredInt: bound += 5; break;
            case ArgKind::Char: bound += 1; break;
            case ArgKind::RealsIn: case ArgKind::RealsInOut: case ArgKind::RealsOut:
                bound += kMaxVarintBytes + 2 * (1 + 8 * counts[i]);
                break;
            case ArgKind::IntOut: case ArgKind::Status: bound += 11; break;
            case ArgKind::TextIn: bound += kMaxVarintBytes + kTextLimit; break;
            case ArgKind::TextOut: bound += 1 + kMaxVarintBytes + kTextLimit; break;
        }
    }
    return bound;
}

std::size_t TextLength(const char* text) {
    std::size_t n = 0;
    while (n < kTextLimit && text[n] != '\0') ++n;
    return n;
}

std::uint8_t* PutInt(std::uint8_t* p, int_T v) { return PutVarint(p, ZigZag(v)); }

}  // namespace

bool TraceWriter::Open(TraceSink sink, void* context, std::uint64_t ticksPerSecond, std::uint64_t origin,
                       bool flushEveryCall) {
    sink_ = sink;
    context_ = context;
    flushEveryCall_ = flushEveryCall;
    lastEnd_ = origin;
    buffer_ = static_cast<std::uint8_t*>(std::malloc(kBufferSize));  // NOLINT(cppcoreguidelines-no-malloc)
    if (buffer_ == nullptr) {
        failed_ = true;
        return false;
    }
    capacity_ = kBufferSize;
    for (Slot& slot : slots_) slot = Slot{nullptr, kNoRepeat, 0};
    std::uint8_t* p = buffer_;
    std::memcpy(p, kMagic, sizeof kMagic);
    p += sizeof kMagic;
    *p++ = static_cast<std::uint8_t>(kFormatVersion & 0xFF);
    *p++ = static_cast<std::uint8_t>(kFormatVersion >> 8);
    *p++ = static_cast<std::uint8_t>(sizeof(void*));
    *p++ = 0;  // flags, none defined
    p = PutVarint(p, ticksPerSecond);
    size_ = static_cast<std::size_t>(p - buffer_);
    return Flush();
}

bool TraceWriter::Reserve(std::size_t bytes) {
    if (failed_) return false;
    if (capacity_ - size_ >= bytes) return true;
    if (!Flush()) return false;
    if (capacity_ >= bytes) return true;
    void* grown = std::realloc(buffer_, bytes);  // NOLINT(cppcoreguidelines-no-malloc)
    if (grown == nullptr) {
        failed_ = true;
        return false;
    }
    buffer_ = static_cast<std::uint8_t*>(grown);
    capacity_ = bytes;
    return true;
}

bool TraceWriter::Flush() {
    if (failed_) return false;
    if (size_ == 0) return true;
    if (!sink_(context_, buffer_, size_)) {
        failed_ = true;
        return false;
    }
    written_ += size_;
    size_ = 0;
    return true;
}

void TraceWriter::Close() {
    Flush();
    std::free(buffer_);  // NOLINT(cppcoreguidelines-no-malloc)
    buffer_ = nullptr;
    capacity_ = size_ = 0;
    for (Slot& slot : slots_) {
        std::free(slot.values);  // NOLINT(cppcoreguidelines-no-malloc)
        slot = Slot{nullptr, kNoRepeat, 0};
    }
    failed_ = true;  // nothing more is recorded
}

void TraceWriter::Note(const char* text) {
    std::size_t n = std::strlen(text);
    if (n > kNoteLimit) n = kNoteLimit;
    if (!Reserve(1 + kMaxVarintBytes + n)) return;
    std::uint8_t* p = buffer_ + size_;
    *p++ = kNoteTag;
    p = PutVarint(p, n);
    std::memcpy(p, text, n);
    size_ = static_cast<std::size_t>(p + n - buffer_);
    if (flushEveryCall_) Flush();
}

std::uint8_t* TraceWriter::PutBlock(std::uint8_t* p, int slot, const real_T* values, std::size_t n) {
    Slot& s = slots_[slot];
    if (s.count == n && std::memcmp(s.values, values, n * sizeof(real_T)) == 0) {
        *p++ = kBlockRepeat;
        return p;
    }
    *p++ = kBlockRaw;
    for (std::size_t i = 0; i < n; ++i) p = PutDouble(p, values[i]);
    if (s.capacity < n) {
        void* grown = std::realloc(s.values, n * sizeof(real_T));  // NOLINT(cppcoreguidelines-no-malloc)
        if (grown == nullptr) {
            s.count = kNoRepeat;  // the next block of this slot is written raw
            return p;
        }
        s.values = static_cast<real_T*>(grown);
        s.capacity = n;
    }
    if (n > 0) std::memcpy(s.values, values, n * sizeof(real_T));
    s.count = n;
    return p;
}

std::uint8_t* TraceWriter::PutText(std::uint8_t* p, const char* text) {
    const std::size_t n = TextLength(text);
    p = PutVarint(p, n);
    std::memcpy(p, text, n);
    return p + n;
}

void TraceWriter::Begin(gsi::ExportId id, const gsi::ArgValue* values, const SizeTracker& sizes,
                        std::uint64_t start) {
    const gsi::ExportSpec& spec = gsi::Spec(id);
    for (int i = 0; i < spec.argCount; ++i) {
        counts_[i] = gsi::IsPointer(spec.args[i].kind) && values[i].pointer != nullptr ? sizes.Count(spec, i, values) : 0;
    }
    if (!Reserve(RecordBound(spec, counts_))) return;
    if (start < lastEnd_) start = lastEnd_;
    start_ = start;
    std::uint8_t* p = buffer_ + size_;
    *p++ = static_cast<std::uint8_t>(id);
    p = PutVarint(p, 1);  // calls are numbered one by one
    p = PutVarint(p, start - lastEnd_);
    ++callNumber_;
    for (int i = 0; i < spec.argCount; ++i) {
        const gsi::ArgValue& v = values[i];
        const ArgKind kind = spec.args[i].kind;
        switch (kind) {
            case ArgKind::Real: p = PutBlock(p, SlotOf(id, i), &v.real, 1); break;
            case ArgKind::IgnoredReal: p = PutDouble(p, v.real); break;
            case ArgKind::Int: case ArgKind::IgnoredInt: p = PutInt(p, v.integer); break;
            case ArgKind::Char: *p++ = static_cast<std::uint8_t>(v.integer); break;
            case ArgKind::RealsIn: case ArgKind::RealsInOut: case ArgKind::RealsOut:
                if (v.pointer == nullptr) {
                    *p++ = 0;
                } else {
                    p = PutVarint(p, counts_[i] + 1);
                    if (counts_[i] > 0) p = PutBlock(p, SlotOf(id, i), static_cast<const real_T*>(v.pointer), counts_[i]);
                }
                break;
            case ArgKind::IntOut: case ArgKind::Status:
                *p++ = v.pointer != nullptr ? 1 : 0;
                if (v.pointer != nullptr) p = PutInt(p, *static_cast<const int_T*>(v.pointer));
                break;
            case ArgKind::TextIn:
                if (v.pointer == nullptr) {
                    *p++ = 0;
                } else {
                    const char* text = static_cast<const char*>(v.pointer);
                    const std::size_t n = TextLength(text);
                    p = PutVarint(p, n + 1);
                    std::memcpy(p, text, n);
                    p += n;
                }
                break;
            case ArgKind::TextOut: *p++ = v.pointer != nullptr ? 1 : 0; break;
        }
    }
    size_ = static_cast<std::size_t>(p - buffer_);
    if (flushEveryCall_) Flush();
}

void TraceWriter::End(gsi::ExportId id, const gsi::ArgValue* values, std::uint64_t end) {
    if (failed_) return;
    const gsi::ExportSpec& spec = gsi::Spec(id);
    if (end < start_) end = start_;
    std::uint8_t* p = buffer_ + size_;
    p = PutVarint(p, end - start_);
    lastEnd_ = end;
    for (int i = 0; i < spec.argCount; ++i) {
        const gsi::ArgValue& v = values[i];
        if (v.pointer == nullptr) continue;
        switch (spec.args[i].kind) {
            case ArgKind::RealsInOut: case ArgKind::RealsOut:
                if (counts_[i] > 0) p = PutBlock(p, SlotOf(id, i), static_cast<const real_T*>(v.pointer), counts_[i]);
                break;
            case ArgKind::IntOut: case ArgKind::Status: p = PutInt(p, *static_cast<const int_T*>(v.pointer)); break;
            case ArgKind::TextOut: p = PutText(p, static_cast<const char*>(v.pointer)); break;
            default: break;
        }
    }
    size_ = static_cast<std::size_t>(p - buffer_);
    if (flushEveryCall_) Flush();
}

}  // namespace kvo::trace
