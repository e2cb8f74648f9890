// show and stats.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "number_text.h"
#include "trace_tools.h"

namespace kvo::trace {

using gsi::ArgKind;

// NaN is shown with its bit pattern because plain "nan" would hide the sign and payload that tell
// one NaN from another.
std::string FormatReal(double v) {
    if (std::isnan(v)) return "nan(" + Hex64(std::bit_cast<std::uint64_t>(v)) + ")";
    return ExactNumber(v);
}

namespace {

// Seconds with nine decimals, exact for whole seconds however long the trace.
std::string Seconds(std::uint64_t ticks, std::uint64_t ticksPerSecond) {
    // The whole seconds are divided as integers and only the remainder goes through double, so a
    // long trace loses no precision. 2049 ticks at 1024 a second leave remainder 1, giving 976562
    // after truncation, padded to "2.000976562". ticksPerSecond must not be zero.
    const auto part = static_cast<double>(ticks % ticksPerSecond) / static_cast<double>(ticksPerSecond);
    // Large tick counts can round to a quotient of 1.0 in double. The cap keeps the text at nine
    // digits, without which the padding length 9 - nanos.size() would wrap around.
    const std::string nanos = std::to_string(std::min<std::uint64_t>(static_cast<std::uint64_t>(part * 1e9), 999999999));
    return std::to_string(ticks / ticksPerSecond) + "." + std::string(9 - nanos.size(), '0') + nanos;
}

std::string Reals(const std::vector<real_T>& values) {
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) s += ", ";
        s += FormatReal(values[i]);
    }
    return s + "]";
}

// Bytes as printable ASCII: control characters and bytes outside ASCII as
// \xNN, so that no text from a trace can end a line or look like another.
std::string Escaped(const std::string& text) {
    std::string s;
    for (const char c : text) {
        // Plain char may be signed. Unsigned, a byte such as 0xE9 passes the range test below and
        // its high half stays a valid index into kDigits.
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a text that really holds the four characters \x0a
        // prints as \\x0a and differs from an escaped newline, \x0a.
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if (u < 0x20 || u >= 0x7F) {
            constexpr const char* kDigits = "0123456789abcdef";
            s += "\\x";
            s += kDigits[u >> 4];
            s += kDigits[u & 15];
        } else {
            s += c;
        }
    }
    return s;
}

std::string Quoted(const std::string& text) {
    std::string s = "\"";
    s += Escaped(text);
    s += '"';
    return s;
}

// An argument as show prints it: what the library received, or for results
// what it left (? for a call that did not return).
std::string FormatArg(ArgKind kind, const ArgRecord& a, bool finished) {
    // Tested before the kind and before finished: a null pointer is known from the arguments
    // alone, so even an unfinished call shows NULL rather than a question mark.
    if (gsi::IsPointer(kind) && !a.present) return "NULL";
    switch (kind) {
        case ArgKind::Real: case ArgKind::IgnoredReal: return FormatReal(a.real);
        case ArgKind::Int: case ArgKind::IgnoredInt: return std::to_string(a.integer);
        case ArgKind::Char:
            // Only printable codes are put in quotes: 65 prints as 'A', 10 as the number 10, which
            // keeps control characters out of the line.
            if (a.integer >= 0x20 && a.integer < 0x7F) return std::string("'") + static_cast<char>(a.integer) + "'";
            return std::to_string(a.integer);
        case ArgKind::RealsIn: return Reals(a.in);
        // The arrow appears only if the arrays compare unequal, so an array left as it was prints
        // once. A NaN element is unequal to itself and therefore prints both sides. An unfinished
        // call has no values after it and shows the input alone.
        case ArgKind::RealsInOut: return finished && a.out != a.in ? Reals(a.in) + " -> " + Reals(a.out) : Reals(a.in);
        case ArgKind::RealsOut: return finished ? Reals(a.out) : "?";
        case ArgKind::IntOut: case ArgKind::Status: return finished ? std::to_string(a.after) : "?";
        case ArgKind::TextIn: return Quoted(a.text);
        case ArgKind::TextOut:
            if (!finished) return "?";
            return a.written ? Quoted(a.text) : "<not written>";
    }
    return "?";
}

}  // namespace

std::string FormatCall(const CallRecord& call, std::uint64_t ticksPerSecond, bool finished) {
    const gsi::ExportInfo& entry = call.entry();
    std::string line = PadLeft(std::to_string(call.number), 7) + "  " + Seconds(call.start, ticksPerSecond) + "  " +
                       entry.name + "(";
    // Stays a question mark for an export without a Status argument.
    std::string status = "?";
    bool first = true;
    for (int i = 0; i < entry.argCount; ++i) {
        const ArgKind kind = entry.args[i].kind;
        const std::string value = FormatArg(kind, call.args[i], finished);
        // The status is taken out of the argument list and printed after the equals sign, like a
        // return value. Skipping the rest of the loop body leaves first untouched, so no stray
        // comma appears wherever the status stands in the list.
        if (kind == ArgKind::Status) {
            status = value;
            continue;
        }
        line += (first ? "" : ", ") + std::string(entry.args[i].name) + "=" + value;
        first = false;
    }
    line += ") = " + status;
    // An unfinished call has no end time, so a duration is computed only for finished ones.
    if (finished) line += "  <" + Seconds(call.end - call.start, ticksPerSecond) + ">";
    else line += "  <unfinished: the library did not return>";
    return line;
}

void ShowTrace(const std::vector<std::uint8_t>& trace, const ShowOptions& options, const TextSink& out) {
    const gsi::ExportInfo* only = nullptr;
    if (!options.exportName.empty()) {
        // The name is tried as given, then with the prefix, so GetDiscY finds GSI_GetDiscY. This
        // happens before the trace is read, so an unknown name fails without any output.
        only = gsi::FindExport(options.exportName.c_str());
        if (only == nullptr) only = gsi::FindExport(("GSI_" + options.exportName).c_str());
        if (only == nullptr) {
            const std::string& name = options.exportName;
            throw TraceError("no export is named " + Quoted(name.substr(0, 64)) + (name.size() > 64 ? "..." : ""));
        }
    }
    TextOutput text(out);
    TraceHeader header;
    std::uint64_t shown = 0;
    std::uint64_t lastNumber = 0;
    // from is a call number, but count limits the calls printed, not the numbers covered: with
    // from 5, count 2 and a filter matching calls 6 and 9, both are shown. Once count is reached
    // the walk still runs to the end, so a later bad record is still reported.
    const auto inWindow = [&](std::uint64_t number) { return number >= options.from && shown < options.count; };
    // What the header says, above the first record when the whole trace is shown.
    bool headed = only != nullptr || options.from > 1;
    // Called from the callbacks because WalkTrace fills header just before the first record; any
    // earlier it would print zeros. A trace without records gets no such line.
    const auto head = [&] {
        if (headed) return;
        headed = true;
        text.Line("# trace format " + std::to_string(header.version) + ", recorded by a " +
                  std::to_string(8 * header.pointerSize) + "-bit process, time stamps at " +
                  std::to_string(header.ticksPerSecond) + " ticks a second");
    };
    std::string endNote;
    try {
        endNote = WalkTrace(
        trace,
        [&](const CallRecord& call, bool finished) {
            head();
            // Set before the filter, so that calls which are not printed still advance the
            // position by which notes are placed.
            lastNumber = call.number;
            if (!inWindow(call.number) || (only != nullptr && only->id != call.id)) return;
            ++shown;
            text.Line(FormatCall(call, header.ticksPerSecond, finished));
        },
        [&](const std::string& note) {
            head();
            // A note counts as belonging to the call after it: with from 5, a note following call
            // 4 is shown. Notes do not use up count, and a filter on one export hides them.
            if (only == nullptr && inWindow(lastNumber + 1)) text.Line("# " + Escaped(note));
        },
        &header);
    } catch (const TraceError&) {
        text.Flush();  // the calls before the bad record are shown
        throw;
    }
    if (!endNote.empty()) text.Line("# " + endNote);
    text.Flush();
}

// ---------------------------------------------------------------------------
namespace {

struct ExportStats {
    std::uint64_t calls = 0;
    std::uint64_t ticks = 0;
    // Starts at the largest value so that the first call's time replaces it. Exports without calls
    // keep it, and StatsTrace skips their rows.
    std::uint64_t minTicks = ~std::uint64_t{0};
    std::uint64_t maxTicks = 0;
};

// The value an IntOut argument of this name was left with, if the call has one.
const ArgRecord* FindArg(const CallRecord& call, ArgKind kind, const char* name) {
    const gsi::ExportInfo& entry = call.entry();
    for (int i = 0; i < entry.argCount; ++i) {
        // Kind and name must both match. The pointer leads into call, which WalkTrace reuses for
        // the next record, so it must not be kept beyond the callback.
        if (entry.args[i].kind == kind && std::strcmp(entry.args[i].name, name) == 0) return &call.args[i];
    }
    return nullptr;
}

}  // namespace

void StatsTrace(const std::vector<std::uint8_t>& trace, const TextSink& out) {
    ExportStats perExport[gsi::kExportCount];
    TraceHeader header;
    std::uint64_t calls = 0;
    std::uint64_t inLibrary = 0;
    std::uint64_t firstStart = 0;
    std::uint64_t lastEnd = 0;
    std::uint64_t events = 0;
    std::uint64_t restarts = 0;
    std::uint64_t notes = 0;
    double tMin = std::numeric_limits<double>::infinity();
    double tMax = -std::numeric_limits<double>::infinity();
    const std::string endNote = WalkTrace(
        trace,
        [&](const CallRecord& call, bool finished) {
            // Without an end time an unfinished call has no duration, so it is left out of every
            // figure, the number of calls included.
            if (!finished) return;
            if (calls++ == 0) firstStart = call.start;
            lastEnd = call.end;
            const std::uint64_t ticks = call.end - call.start;
            inLibrary += ticks;
            // The id serves as the index here, and the table below reads the names from
            // gsi::kExports by the same index, so the two orders must agree.
            ExportStats& s = perExport[static_cast<std::size_t>(call.id)];
            ++s.calls;
            s.ticks += ticks;
            s.minTicks = std::min(s.minTicks, ticks);
            s.maxTicks = std::max(s.maxTicks, ticks);
            if (call.id == gsi::ExportId::GSI_GetDiscY) ++events;
            if (const ArgRecord* action = FindArg(call, ArgKind::IntOut, "action");
                action != nullptr && action->present && action->after == 1) {
                ++restarts;
            }
            // Infinite and NaN times are passed over, since one of them would spoil the range for
            // the whole trace.
            if (const ArgRecord* t = FindArg(call, ArgKind::Real, "t"); t != nullptr && std::isfinite(t->real)) {
                tMin = std::min(tMin, t->real);
                tMax = std::max(tMax, t->real);
            }
        },
        [&](const std::string& /*note*/) { ++notes; }, &header);

    // Read only after the walk, which fills header. All output comes after it as well, so a bad
    // record throws before anything is printed, unlike in ShowTrace.
    const auto rate = static_cast<double>(header.ticksPerSecond);
    const auto sec = [&](std::uint64_t ticks) { return Fixed(static_cast<double>(ticks) / rate, 6); };
    // Runs from the start of the first finished call to the end of the last, so the proxy's time
    // before the first call is not part of the share below.
    const std::uint64_t span = calls > 0 ? lastEnd - firstStart : 0;
    TextOutput text(out);
    text.Line("calls " + std::to_string(calls) + " over " + sec(span) + " s (the first " + sec(firstStart) +
              " s after the proxy set up), notes " + std::to_string(notes));
    const double share = span > 0 ? 100.0 * static_cast<double>(inLibrary) / static_cast<double>(span) : 0.0;
    text.Line("time in the library " + sec(inLibrary) + " s (" + Fixed(share, 1) + " %), outside it " +
              sec(span - std::min(span, inLibrary)) + " s");
    text.Line("events " + std::to_string(events) + " (GSI_GetDiscY), restarts " + std::to_string(restarts) +
              " (GSI_GetUserAction reporting 1)");
    // The limits start at opposite infinities, so this holds only once some call has given a
    // finite time.
    if (tMin <= tMax) text.Line("simulated time " + FormatReal(tMin) + " to " + FormatReal(tMax) + " s");
    else text.Line("simulated time: no call with a time");
    text.Line(PadRight("export", 22) + PadLeft("calls", 10) + PadLeft("total s", 12) + PadLeft("mean us", 11) +
              PadLeft("min us", 11) + PadLeft("max us", 11));
    // Microseconds per tick: at 10000000 ticks a second it is 0.1, so 4 calls of 50 ticks in total
    // have a mean of 12.5 ticks, printed as 1.250.
    const double us = 1e6 / rate;
    for (std::size_t e = 0; e < gsi::kExportCount; ++e) {
        const ExportStats& s = perExport[e];
        if (s.calls == 0) continue;
        const double mean = static_cast<double>(s.ticks) / static_cast<double>(s.calls) * us;
        text.Line(PadRight(gsi::kExports[e].name, 22) + PadLeft(std::to_string(s.calls), 10) + PadLeft(sec(s.ticks), 12) +
                  PadLeft(Fixed(mean, 3), 11) + PadLeft(Fixed(static_cast<double>(s.minTicks) * us, 3), 11) +
                  PadLeft(Fixed(static_cast<double>(s.maxTicks) * us, 3), 11));
    }
    if (!endNote.empty()) text.Line("# " + endNote);
    text.Flush();
}

}  // namespace kvo::trace
