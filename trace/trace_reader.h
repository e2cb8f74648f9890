// Reads a trace from memory, one record at a time, never past its end. Any
// byte string is read up to its last whole record: a trace that ends inside
// a record (a crashed host) ends there with a note, and bytes that are no
// trace stop the reader with an error naming their offset.
#ifndef KVO_TRACE_TRACE_READER_H
#define KVO_TRACE_TRACE_READER_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "gsi_calls.h"
#include "trace_format.h"

namespace kvo::trace {

// A trace file that cannot be read, or a trace that is not one.
class TraceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One argument of a recorded call; which fields hold it follows its kind.
struct ArgRecord {
    bool present = false;           // pointer arguments: the host passed a buffer (not null)
    real_T real = 0.0;              // Real, IgnoredReal
    int_T integer = 0;              // Int, IgnoredInt, Char (0 to 255)
    int_T before = 0;               // IntOut, Status: the host's value before the call
    int_T after = 0;                // IntOut, Status: the value after it
    std::vector<real_T> in;         // real arrays: the values before the call
    std::vector<real_T> out;        // RealsInOut, RealsOut: the values after the call
    std::string text;               // TextIn: the text given; TextOut: the text written
    bool written = false;           // TextOut: the library wrote a text into the buffer
    int alias = -1;                 // arrays, IntOut, Status: the earlier argument the host passed the same memory as
};

struct CallRecord {
    std::uint64_t number = 0;  // 1 for the first call of the load
    gsi::ExportId id{};
    std::uint64_t start = 0;   // clock ticks since the proxy set up
    std::uint64_t end = 0;
    ArgRecord args[gsi::kMaxArgs];

    [[nodiscard]] const gsi::ExportInfo& entry() const { return gsi::ExportOf(id); }
};

struct TraceHeader {
    std::uint16_t version = 0;
    std::uint8_t pointerSize = 0;  // of the recording process: 4 or 8
    std::uint64_t ticksPerSecond = 0;
    std::uint64_t tableFingerprint = 0;  // of the argument table the recorder was built from
};

class TraceReader {
public:
    enum class Item {
        Call,        // a whole call record
        Note,        // a note
        Unfinished,  // the trace ends after the arguments of a call: the library did not return
        End,         // nothing more: see truncated() and error()
    };

    // The header is read at once: ok() tells whether it is a trace of a version this reader knows.
    TraceReader(const std::uint8_t* data, std::size_t size);

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const TraceHeader& header() const { return header_; }

    // The next record. For Call and Unfinished, call holds it (for
    // Unfinished the arguments only); for Note, note holds its text.
    Item Next(CallRecord& call, std::string& note);

    // After End: the trace ends inside a record, which was not read.
    [[nodiscard]] bool truncated() const { return truncated_; }
    // What stopped the reader before the end of the bytes, or why the header was refused.
    [[nodiscard]] const std::string& error() const { return error_; }
    // A line that says where and why the reading ended early (empty if it did not).
    [[nodiscard]] std::string EndNote() const;
    // Bytes up to the end of the last whole record.
    [[nodiscard]] std::size_t wholeBytes() const { return whole_; }
    [[nodiscard]] std::uint64_t calls() const { return calls_; }

private:
    enum class Fault { None, Short, Bad };
    struct Slot {
        bool known = false;
        std::vector<real_T> values;
    };

    bool Need(std::size_t n);
    bool Byte(std::uint8_t& v);
    bool Varint(std::uint64_t& v);
    bool Int(int_T& v);
    bool Double(real_T& v);
    bool Block(int slot, std::uint64_t n, std::vector<real_T>& into);
    bool Text(std::size_t n, std::string& into);
    bool Count(std::uint64_t& n);
    bool Bad(const std::string& why);
    bool Flag(bool& present);
    bool TextIn(ArgRecord& a);
    bool Before(CallRecord& call);
    bool ArgBefore(const CallRecord& call, int i, ArgRecord& a);
    bool Alias(const CallRecord& call, int i, ArgRecord& a);
    bool RealsBefore(const CallRecord& call, int i, ArgRecord& a);
    bool IntBefore(const CallRecord& call, int i, ArgRecord& a);
    bool After(CallRecord& call);

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t whole_ = 0;
    std::size_t recordStart_ = 0;
    Fault fault_ = Fault::None;
    bool truncated_ = false;
    bool done_ = false;
    std::string error_;
    TraceHeader header_;
    std::uint64_t calls_ = 0;
    std::uint64_t lastNumber_ = 0;
    std::uint64_t lastEnd_ = 0;
    Slot slots_[kSlots.count];
};

// What a whole read of a trace in memory found; never throws for bad bytes.
struct TraceSummary {
    bool ok = false;            // a trace header of a known version, and no bad record
    std::string error;          // why not
    bool truncated = false;     // the bytes end inside a record
    std::uint64_t calls = 0;    // whole call records
    std::uint64_t notes = 0;
    std::size_t wholeBytes = 0; // bytes up to the end of the last whole record
};
TraceSummary ReadTrace(const std::uint8_t* data, std::size_t size);

// Reads every record of a trace: onCall(call, finished) for each call (finished
// false for a call the trace ends in, after its arguments), onNote(text) for
// each note. Returns the reader's end note (empty when the trace ends at a
// whole record); throws TraceError for bytes that are no trace, once the
// records before the bad one have been handed over.
template <class OnCall, class OnNote>
std::string WalkTrace(const std::vector<std::uint8_t>& trace, OnCall&& onCall, OnNote&& onNote,
                      TraceHeader* header = nullptr) {
    TraceReader reader(trace.data(), trace.size());
    if (!reader.ok()) throw TraceError(reader.error());
    if (header != nullptr) *header = reader.header();
    CallRecord call;
    std::string note;
    for (;;) {
        const TraceReader::Item item = reader.Next(call, note);
        if (item == TraceReader::Item::End) break;
        if (item == TraceReader::Item::Note) onNote(note);
        else onCall(static_cast<const CallRecord&>(call), item == TraceReader::Item::Call);
    }
    if (!reader.ok()) throw TraceError(reader.error());
    return reader.EndNote();
}

// A trace file is read whole into memory: one that is not a regular file (a
// FIFO, a device, a directory) or is larger than this is refused at once.
inline constexpr std::uint64_t kMaxTraceFileBytes = std::uint64_t{1} << 30;
// The bytes of a trace file; TraceError naming the file and the reason.
std::vector<std::uint8_t> LoadTraceFile(const std::string& path);

}  // namespace kvo::trace

#endif  // KVO_TRACE_TRACE_READER_H
