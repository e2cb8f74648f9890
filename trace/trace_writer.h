// Encodes calls into the trace format, through a buffer, for the proxy.
// Free of exceptions; the buffer and the repeat slots are the only heap use,
// and both grow only when a call brings more data than they hold, so a host's
// steady run of calls allocates nothing.
#ifndef KVO_TRACE_TRACE_WRITER_H
#define KVO_TRACE_TRACE_WRITER_H

#include <cstddef>
#include <cstdint>

#include "gsi_calls.h"
#include "size_tracker.h"
#include "trace_format.h"

namespace kvo::trace {

// Receives the encoded bytes; false when they could not be written.
using TraceSink = bool (*)(void* context, const std::uint8_t* data, std::size_t size);

class TraceWriter {
public:
    // Starts a trace: the header goes into the buffer. origin is the clock
    // reading the first call's start is measured from. With flushEveryCall
    // the bytes go to the sink at the start and at the end of every call, so
    // that a crash loses nothing; otherwise when the buffer is full, at
    // Flush and at Close. False if the buffer cannot be had.
    bool Open(TraceSink sink, void* context, std::uint64_t ticksPerSecond, std::uint64_t origin,
              bool flushEveryCall);
    // A line of text in the trace (what was loaded, what failed).
    void Note(const char* text);
    // Records what the library receives: the arguments before the call.
    void Begin(gsi::ExportId id, const gsi::ArgValue* values, const SizeTracker& sizes, std::uint64_t start);
    // Records what the library leaves: the results after the call.
    void End(gsi::ExportId id, const gsi::ArgValue* values, std::uint64_t end);
    // Hands the whole records buffered so far to the sink.
    bool Flush();
    // Flushes and gives back the buffer and the slots.
    void Close();

    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] std::uint64_t bytesWritten() const { return written_; }

private:
    struct Slot {
        real_T* values;
        std::size_t count;     // kNoRepeat when the last block is unknown
        std::size_t capacity;
    };
    static constexpr std::size_t kNoRepeat = ~std::size_t{0};
    static constexpr std::size_t kBufferSize = 64 * 1024;

    bool Reserve(std::size_t bytes);
    std::uint8_t* PutBlock(std::uint8_t* p, int slot, const real_T* values, std::size_t n);
    std::uint8_t* PutText(std::uint8_t* p, const char* text);

    TraceSink sink_ = nullptr;
    void* context_ = nullptr;
    bool flushEveryCall_ = false;
    bool failed_ = false;
    std::uint8_t* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t lastEnd_ = 0;
    std::uint64_t start_ = 0;
    std::uint64_t callNumber_ = 0;
    std::size_t counts_[gsi::kMaxArgs] = {};
    Slot slots_[kSlots.count] = {};
};

}  // namespace kvo::trace

#endif  // KVO_TRACE_TRACE_WRITER_H
