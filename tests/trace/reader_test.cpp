// The reader on whole, cut and damaged traces: it reads every byte string to
// its last whole record, or stops with an error, never past the end.
#include <algorithm>
#include <cstring>

#include "trace_test_support.h"
#include "trace_tools.h"

namespace kvo::trace::testing {
namespace {

// A recorded run, once for all tests here.
const std::vector<std::uint8_t>& RecordedRun() {
    static const std::vector<std::uint8_t> bytes = [] {
        TempDir dir;
        const std::string file = dir.File("run.gsitrace");
        {
            const auto lib = LoadProxy(KVO_GSI_LIBRARY, file);
            TypicalRun(*lib);
        }
        return LoadTraceFile(file);
    }();
    return bytes;
}

// The offsets at which each whole record ends, from a reader of the whole trace.
std::vector<std::size_t> RecordEnds(const std::vector<std::uint8_t>& bytes, std::size_t& headerEnd) {
    TraceReader reader(bytes.data(), bytes.size());
    headerEnd = reader.wholeBytes();
    std::vector<std::size_t> ends;
    CallRecord call;
    std::string note;
    while (reader.Next(call, note) != TraceReader::Item::End) ends.push_back(reader.wholeBytes());
    EXPECT_TRUE(reader.ok()) << reader.error();
    EXPECT_FALSE(reader.truncated());
    return ends;
}

TEST(Reader, ACutTraceIsReadToItsLastWholeRecordWithANote) {
    const std::vector<std::uint8_t>& bytes = RecordedRun();
    std::size_t headerEnd = 0;
    const std::vector<std::size_t> ends = RecordEnds(bytes, headerEnd);
    ASSERT_GT(ends.size(), 20U);
    ASSERT_EQ(ends.back(), bytes.size());
    const std::uint64_t allCalls = ReadTrace(bytes.data(), bytes.size()).calls;
    for (std::size_t cut = headerEnd; cut <= bytes.size(); ++cut) {
        const TraceSummary s = ReadTrace(bytes.data(), cut);
        std::size_t whole = headerEnd;
        for (const std::size_t end : ends) {
            if (end <= cut) whole = end;
        }
        ASSERT_TRUE(s.ok) << "cut at " << cut << ": " << s.error;
        ASSERT_EQ(s.wholeBytes, whole) << "cut at " << cut;
        ASSERT_EQ(s.truncated, whole != cut) << "cut at " << cut;
        ASSERT_LE(s.calls, allCalls);
    }
    // The tools read a cut trace too, and say where it ends.
    // (cut one byte into a record half-way)
    const auto cut = static_cast<std::ptrdiff_t>(ends[ends.size() / 2] + 1);
    const std::vector<std::uint8_t> half(bytes.begin(), bytes.begin() + cut);
    std::string note;
    LintTrace(half, &note);
    EXPECT_NE(note.find("its last whole call"), std::string::npos) << note;
}

TEST(Reader, RefusesWhatIsNoTraceAndStopsAtABadRecord) {
    const std::vector<std::uint8_t>& good = RecordedRun();
    struct Case {
        const char* label;
        std::size_t offset;  // the byte changed
        std::uint8_t value;
        const char* error;   // part of the error
    };
    std::size_t headerEnd = 0;
    const std::vector<std::size_t> ends = RecordEnds(good, headerEnd);
    const Case cases[] = {
        {"magic", 0, 'X', "does not start with KVOTRACE"},
        {"version", 8, 1, "format version 1"},
        {"pointer size 0", 10, 0, "pointer size is 0"},
        {"pointer size 255", 10, 255, "pointer size is 255"},
        {"flags 255", 11, 255, "flags are 255, and none are defined"},
        {"another export table", headerEnd - 1, 0x5A, "recorded with another table of exports"},
        {"unknown record tag", ends[4], 0x80, "unknown record tag 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::uint8_t> bytes = good;
        bytes[c.offset] = c.value;
        const TraceSummary s = ReadTrace(bytes.data(), bytes.size());
        EXPECT_FALSE(s.ok);
        EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
        EXPECT_THROW(LintTrace(bytes), TraceError);
    }
    // show prints the records before a bad one, then fails.
    std::vector<std::uint8_t> bad = good;
    bad[ends[4]] = 0x80;
    std::string shown;
    EXPECT_THROW(ShowTrace(bad, {}, [&](std::string_view text) { shown += text; }), TraceError);
    // cppcheck-suppress knownEmptyContainer ; the sink above fills it
    EXPECT_EQ(static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n')), 6U) << shown;  // the header's line too
    // A call number that would pass 2^64 - 1: the first call is numbered
    // 2^64 - 1 (a GSI_Initialize record), the next one 1 on from it.
    std::vector<std::uint8_t> wrap(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(headerEnd));
    const std::uint8_t initialize = static_cast<std::uint8_t>(gsi::ExportId::GSI_Initialize);
    for (const std::uint8_t b : {initialize, std::uint8_t{0xFF}, std::uint8_t{0xFF}, std::uint8_t{0xFF},
                                 std::uint8_t{0xFF}, std::uint8_t{0xFF}, std::uint8_t{0xFF}, std::uint8_t{0xFF},
                                 std::uint8_t{0xFF}, std::uint8_t{0xFF}, std::uint8_t{0x01}, std::uint8_t{0}, std::uint8_t{1},
                                 std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}}) {
        wrap.push_back(b);  // tag, delta 2^64 - 1, start 0, status present with 0, duration 0, status 0
    }
    EXPECT_TRUE(ReadTrace(wrap.data(), wrap.size()).ok) << ReadTrace(wrap.data(), wrap.size()).error;
    for (const std::uint8_t b : {initialize, std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0},
                                 std::uint8_t{0}, std::uint8_t{0}}) {
        wrap.push_back(b);
    }
    EXPECT_NE(ReadTrace(wrap.data(), wrap.size()).error.find("a call number past 2^64 - 1"), std::string::npos);
    // A note is printed escaped like a text: a forged line stays inside its note.
    std::vector<std::uint8_t> forged(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(headerEnd));
    const std::string note = "x\n      2  0.000000001  GSI_Terminate() = 0\x1b[2J";
    forged.push_back(kNoteTag);
    forged.push_back(static_cast<std::uint8_t>(note.size()));
    forged.insert(forged.end(), note.begin(), note.end());
    std::string printed;
    ShowTrace(forged, {}, [&](std::string_view text) { printed += text; });
    EXPECT_NE(printed.find("# x\\x0a      2  0.000000001  GSI_Terminate() = 0\\x1b[2J\n"), std::string::npos) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    EXPECT_FALSE(ReadTrace(good.data(), 5).ok);
    EXPECT_FALSE(ReadTrace(nullptr, 0).ok);
}

// Every byte of a trace changed in turn: the reader ends cleanly each time
// (under the sanitizers, without reading a byte too far).
TEST(Reader, SurvivesEveryByteChanged) {
    const std::vector<std::uint8_t>& good = RecordedRun();
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (const std::uint8_t flip : {std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t{0x01}}) {
            std::vector<std::uint8_t> bytes(good.begin(), good.end());
            bytes[i] ^= flip;
            const TraceSummary s = ReadTrace(bytes.data(), bytes.size());
            ASSERT_LE(s.wholeBytes, bytes.size());
        }
    }
}

}  // namespace
}  // namespace kvo::trace::testing
