#include "trace_writer.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace kvo::trace {

std::size_t TraceWriter::TextLength(const char* text) {
    std::size_t n = 0;
    while (n < kTextLimit && text[n] != '\0') ++n;
    return n;
}

// A text the library wrote: its length + 1, then its bytes without the zero.
std::uint8_t* TraceWriter::PutText(std::uint8_t* p, const char* text) {
    const std::size_t n = TextLength(text);
    p = PutVarint(p, n + 1);
    return std::copy_n(text, n, p);
}

// A text the library is given: 0 for a null pointer, else its length + 1, then its bytes.
std::uint8_t* TraceWriter::PutTextIn(std::uint8_t* p, const char* text) {
    if (text == nullptr) {
        *p++ = 0;
        return p;
    }
    const std::size_t n = TextLength(text);
    p = PutVarint(p, n + 1);
    return std::copy_n(text, n, p);
}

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
    std::fill(std::begin(slots_), std::end(slots_), Slot{nullptr, kNoRepeat, 0});
    std::uint8_t* p = buffer_;
    std::memcpy(p, kMagic, sizeof kMagic);
    p += sizeof kMagic;
    *p++ = static_cast<std::uint8_t>(kFormatVersion & 0xFF);
    *p++ = static_cast<std::uint8_t>(kFormatVersion >> 8);
    *p++ = static_cast<std::uint8_t>(sizeof(void*));
    *p++ = 0;  // flags, none defined
    p = PutVarint(p, ticksPerSecond);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(kTableFingerprint >> (8 * i));
    size_ = static_cast<std::size_t>(p - buffer_);
    return Flush();
}

// Room for bytes more: the buffer goes to the sink first, and grows only for
// a record larger than it.
bool TraceWriter::Grow(std::size_t bytes) {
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

void TraceWriter::Keep(Slot& slot, const real_T* values, std::size_t n) {
    if (slot.capacity < n) {
        void* grown = std::realloc(slot.values, n * sizeof(real_T));  // NOLINT(cppcoreguidelines-no-malloc)
        if (grown == nullptr) {
            slot.count = kNoRepeat;  // the next block of this slot is written raw
            return;
        }
        slot.values = static_cast<real_T*>(grown);
        slot.capacity = n;
    }
    if (n > 0) std::memcpy(slot.values, values, n * sizeof(real_T));
    slot.count = n;
}

bool TraceWriter::Flush() {
    if (failed_) return false;
    if (size_ == 0) return true;
    if (!sink_(context_, buffer_, size_)) {
        failed_ = true;
        return false;
    }
    size_ = 0;
    return true;
}

void TraceWriter::Close() {
    Flush();
    std::free(buffer_);  // NOLINT(cppcoreguidelines-no-malloc)
    buffer_ = nullptr;
    capacity_ = size_ = 0;
    for (const Slot& slot : slots_) std::free(slot.values);  // NOLINT(cppcoreguidelines-no-malloc)
    std::fill(std::begin(slots_), std::end(slots_), Slot{nullptr, kNoRepeat, 0});
    failed_ = true;  // nothing more is recorded
}

void TraceWriter::Note(const char* text) {
    std::size_t n = std::strlen(text);
    if (n > kNoteLimit) n = kNoteLimit;
    if (!Reserve(1 + kMaxVarintBytes + n)) return;
    std::uint8_t* p = buffer_ + size_;
    *p++ = kNoteTag;
    p = PutVarint(p, n);
    p = std::copy_n(text, n, p);
    size_ = static_cast<std::size_t>(p - buffer_);
    if (flushEveryCall_) Flush();
}

}  // namespace kvo::trace
