// Fuzzes the trace reader (trace/trace_reader.h): every input is the bytes
// of a trace file. Any byte string is read up to its last whole record, or
// refused with an error; never a byte beyond its end (the address sanitizer
// sees the input's own block), never a record counted twice, and the
// reader and the whole-trace summary agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "trace_reader.h"

namespace {

[[noreturn]] void TraceFail(const std::string& what) {
    (void)std::fputs(("trace reader: " + what + "\n").c_str(), stderr);
    std::abort();
}

struct Counts {
    std::uint64_t calls = 0;
    std::uint64_t notes = 0;
    std::size_t whole = 0;
};

// Reads every record, checking the reader as it goes.
Counts ReadAll(kvo::trace::TraceReader& reader, std::size_t size) {
    using Item = kvo::trace::TraceReader::Item;
    Counts counts;
    kvo::trace::CallRecord call;
    std::string note;
    // Every record takes at least one byte: more items than bytes is a reader that does not advance.
    for (std::size_t items = 0;; ++items) {
        if (items > size) TraceFail("more records than bytes");
        const Item item = reader.Next(call, note);
        if (reader.wholeBytes() < counts.whole || reader.wholeBytes() > size) TraceFail("whole bytes out of order");
        counts.whole = reader.wholeBytes();
        if (item == Item::End) return counts;
        if (item == Item::Call) ++counts.calls;
        if (item == Item::Note) ++counts.notes;
        if (item != Item::Note && static_cast<std::size_t>(call.id) >= kvo::gsi::kExportCount) {
            TraceFail("a call of no export");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvo::trace::TraceReader reader(data, size);
    Counts counts;
    if (reader.ok()) {
        counts = ReadAll(reader, size);
        // Read to the end of its bytes, or stopped early with a reason.
        if (counts.whole < size && !reader.truncated() && reader.ok()) TraceFail("stopped early without a reason");
        if (reader.truncated() && counts.whole == size) TraceFail("truncated at a whole record");
        if (counts.calls != reader.calls()) TraceFail("calls miscounted");
    }
    const kvo::trace::TraceSummary summary = kvo::trace::ReadTrace(data, size);
    if (summary.ok != reader.ok() || summary.truncated != reader.truncated()) TraceFail("the summary disagrees");
    if (reader.ok() &&
        (summary.calls != counts.calls || summary.notes != counts.notes || summary.wholeBytes != counts.whole)) {
        TraceFail("the summary counts otherwise");
    }
    return 0;
}
