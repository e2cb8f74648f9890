/*
 * Turns the texts of --input and the columns of --table into waveforms, and evaluates them during
 * a run. ParseWaveform and AddTable build the waveforms, and both routes end in InputSet::Set,
 * which checks the index and refuses a second signal for the same input. Values then fills the
 * whole input vector for one time, on either side of a jump, and Breakpoints lists the times where
 * a signal jumps or kinks. Input that does not fit is reported as a usage error naming where it
 * came from.
 */
#include "input_signals.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include "arguments.h"
#include "gsi_session.h"
#include "host_error.h"
#include "text_format.h"

namespace kvo {
namespace {

// Needs at least one row, strictly rising times and as many values as times, which AddTable
// ensures. With times 0, 1, 2 and values 0, 10, 20, t = 1.5 gives 15 when linear and 10 when held.
// At t = 1 a held column gives 10, but 0 with leftLimit.
double TableValue(const TableColumn& column, double t, bool leftLimit) {
    const std::vector<double>& times = *column.times;
    const std::vector<double>& values = column.values;
    // First row strictly after t (or at or after t for the limit from below).
    const auto it = leftLimit ? std::lower_bound(times.begin(), times.end(), t)
                              : std::upper_bound(times.begin(), times.end(), t);
    // Outside the table the nearest end value holds; nothing is extrapolated. The first row has no
    // earlier value, so its limit from below is its own value.
    if (it == times.begin()) return values.front();
    if (it == times.end()) return values.back();
    const auto hi = static_cast<std::size_t>(it - times.begin());
    const std::size_t lo = hi - 1;
    if (column.hold) return values[lo];
    // Strictly rising times keep this divisor above zero.
    const double share = (t - times[lo]) / (times[hi] - times[lo]);
    return values[lo] + (values[hi] - values[lo]) * share;
}

// Index from "u3", "3" or "U3".
long ColumnIndex(std::string_view name, const std::string& where) {
    // Only the form is handled here; whether the index exists is left to InputSet::CheckIndex.
    if (!name.empty() && (name.front() == 'u' || name.front() == 'U')) name.remove_prefix(1);
    return ParseInteger(name, where + ": expected u<index> or <index>, not");
}

}  // namespace

// The meaning of a to d depends on the kind. Constant: a is the value. Step: time a, b before, c
// after. Ramp: from time a to b, value c to d. Sine: amplitude a, frequency b in hertz, phase c in
// degrees, offset d.
double Waveform::Value(double t, bool leftLimit) const {
    switch (kind) {
        case Kind::kConstant:
            return a;
        case Kind::kStep:
            // The two sides differ only at t == a: step:0.01:0:1 gives 1 at t = 0.01, and 0 there
            // with leftLimit.
            return (leftLimit ? t <= a : t < a) ? b : c;
        case Kind::kRamp:
            // A ramp is continuous, so leftLimit plays no part. ramp:1:3:0:10 gives 5 at t = 2.
            // ParseWaveform insists on b > a, which keeps the division below defined.
            if (t <= a) return c;
            if (t >= b) return d;
            return c + (d - c) * ((t - a) / (b - a));
        case Kind::kSine:
            return d + a * std::sin(2.0 * std::numbers::pi * b * t + c * std::numbers::pi / 180.0);
        case Kind::kTable:
            return TableValue(table, t, leftLimit);
    }
    return 0.0;
}

// Appends without sorting or removing repeats; InputSet::Breakpoints does both. Each table row
// counts, since a linear column can change slope there and a held one can jump. Constants and
// sines are smooth and add nothing.
void Waveform::AddBreakpoints(std::vector<double>& out) const {
    switch (kind) {
        case Kind::kStep: out.push_back(a); break;
        case Kind::kRamp: out.push_back(a); out.push_back(b); break;
        case Kind::kTable: out.insert(out.end(), table.times->begin(), table.times->end()); break;
        default: break;
    }
}

namespace {

// The signal forms, each with the fields it takes; every error about a
// signal shows the form it expects.
// cppcheck does not follow the members' reads through find_if's iterator.
struct SignalForm {
    const char* kind;
    std::size_t fewest;  // cppcheck-suppress unusedStructMember ; fields after the kind, at least
    std::size_t most;    // cppcheck-suppress unusedStructMember ; and at most
    const char* form;    // cppcheck-suppress unusedStructMember ; shown in every error
};
// A new kind needs a row here, its own branch in ParseWaveform, whose last else takes whatever is
// left as a sine, and a mention in kEverySignalForm.
constexpr SignalForm kSignalForms[] = {
    {"const", 1, 1, "const:VALUE"},
    {"step", 1, 3, "step:TIME[:FROM:TO]"},
    {"ramp", 4, 4, "ramp:T0:T1:FROM:TO"},
    {"sine", 2, 4, "sine:AMPLITUDE:FREQUENCY_HZ[:PHASE_DEG[:OFFSET]]"},
};
constexpr const char* kEverySignalForm =
    "VALUE, const:VALUE, step:TIME[:FROM:TO], ramp:T0:T1:FROM:TO or sine:AMPLITUDE:FREQUENCY_HZ[:PHASE_DEG[:OFFSET]]";

}  // namespace

// Splits at the colons and lets the first field choose the form; optional fields left out get
// defaults. "sine:2:50" becomes a = 2, b = 50 with phase and offset 0. `what` opens the error
// messages.
Waveform ParseWaveform(const std::string& text, const std::string& what) {
    const std::vector<std::string> f = Split(text, ':');
    Waveform w;
    w.source = text;
    const std::string& kind = f[0];
    const auto form = std::find_if(std::begin(kSignalForms), std::end(kSignalForms),
                                   [&kind](const SignalForm& s) { return kind == s.kind; });
    if (form == std::end(kSignalForms)) {
        // A lone field that is no known kind is tried as a plain number. A misspelt kind without
        // fields ends here too, so the error is thrown again with the list of forms.
        if (f.size() == 1) {
            try {
                w.a = ParseFiniteReal(kind, what);
            } catch (const HostError& e) {
                throw UsageError(std::string(e.what()) + " (use " + kEverySignalForm + ")");
            }
            return w;
        }
        throw UsageError(what + ": unknown signal kind " + QuotedText(kind) + " (use " + kEverySignalForm + ")");
    }
    const std::string expected = std::string(" (") + form->form + ")";
    // The first field is the kind, hence size() - 1. A step takes one or three fields, never two:
    // "step:1:5" would give a value before the step but none after it, which the range in the
    // table cannot express.
    if (f.size() - 1 < form->fewest || f.size() - 1 > form->most || (kind == "step" && f.size() == 3)) {
        throw UsageError(what + ": " + QuotedText(text) + " does not match " + form->form);
    }
    // Reads f[i] without a bounds check: required fields are covered by the count check above, and
    // optional ones are asked for only after a look at f.size().
    const auto arg = [&](std::size_t i, const char* name) { return ParseFiniteReal(f[i], what + " " + name + expected); };
    if (kind == "const") {
        w.a = arg(1, "value");
    } else if (kind == "step") {
        w.kind = Waveform::Kind::kStep;
        w.a = arg(1, "step time");
        w.b = f.size() > 2 ? arg(2, "value before the step") : 0.0;
        w.c = f.size() > 3 ? arg(3, "value after the step") : 1.0;
    } else if (kind == "ramp") {
        w.kind = Waveform::Kind::kRamp;
        w.a = arg(1, "ramp start");
        w.b = arg(2, "ramp end");
        w.c = arg(3, "start value");
        w.d = arg(4, "end value");
        // Equal times are refused as well, because Value divides by b - a.
        if (!(w.b > w.a)) throw UsageError(what + ": ramp " + QuotedText(text) + " must end after it starts" + expected);
    } else {
        w.kind = Waveform::Kind::kSine;
        w.a = arg(1, "amplitude");
        w.b = arg(2, "frequency");
        w.c = f.size() > 3 ? arg(3, "phase") : 0.0;
        w.d = f.size() > 4 ? arg(4, "offset") : 0.0;
    }
    return w;
}

// Compares as long, before any cast to an index type, so negative and very large numbers are
// caught. For a library without inputs the hint on valid indices is left out.
void InputSet::CheckIndex(long index, const std::string& origin) const {
    if (index < 0 || index >= count()) {
        throw UsageError(origin + ": input index " + std::to_string(index) + " is beyond the library's " +
                         std::to_string(count()) + " inputs" +
                         (count() > 0 ? " (indices 0 to " + std::to_string(count() - 1) + ")" : ""));
    }
}

// The first signal for an input stays and a second is an error, whether it comes from --input,
// another table or the same header.
void InputSet::Set(long index, Waveform waveform, const std::string& origin) {
    CheckIndex(index, origin);
    auto& slot = signals_[static_cast<std::size_t>(index)];
    if (slot) {
        throw UsageError(origin + ": input " + std::to_string(index) + " is already given as " + QuotedText(slot->source));
    }
    slot = std::make_unique<Waveform>(std::move(waveform));
}

void InputSet::AddSignal(const std::string& assignment) {
    const auto [indexText, text] = SplitAssignment(assignment, "input");
    const long index = ColumnIndex(indexText, "--input " + QuotedText(assignment) + ": input index");
    // ParseWaveform runs before Set is entered, so when both the signal and the index are bad, the
    // signal is reported.
    Set(index, ParseWaveform(text, "--input " + indexText), "--input " + assignment);
}

// Reads the whole file before storing anything, so a bad header or row leaves the set unchanged.
void InputSet::AddTable(const std::string& file) {
    // A FIFO or a device would block or never end: tables are files.
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw UsageError("--table: cannot read " + file + (stat(file.c_str(), &info) == 0 ? ": not a regular file" : ""));
    }
    std::ifstream in(file);
    if (!in) throw UsageError("--table: cannot read " + file);
    std::string line;
    int lineNumber = 0;
    std::vector<long> indices;
    std::vector<bool> hold;
    // One time vector, shared by the waveforms of all columns instead of copied into each.
    auto times = std::make_shared<std::vector<double>>();
    std::vector<std::vector<double>> columns;
    while (std::getline(in, line)) {
        ++lineNumber;
        // A byte-order mark, as spreadsheet programs write it before the header.
        if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        const std::string_view content = Trim(line);
        // Skipped lines have already been counted, so the line numbers in messages match the file.
        if (content.empty() || content.front() == '#') continue;
        const std::vector<std::string> fields = Split(content, ',');
        const std::string where = file + ":" + std::to_string(lineNumber);
        // The first line with content is the header. It must name at least one input, so indices
        // is filled afterwards and this branch is taken once.
        if (indices.empty() && times->empty()) {
            if (fields.size() < 2 || Trim(fields[0]) != "time") {
                throw UsageError(where + ": the header must be time,u<index>[:hold],...");
            }
            for (std::size_t c = 1; c < fields.size(); ++c) {
                std::string_view name = Trim(fields[c]);
                bool held = false;
                // The mode is optional: "u0:hold" is held, while "u0:linear" and plain "u0" are
                // interpolated.
                if (const auto colon = name.find(':'); colon != std::string_view::npos) {
                    const std::string_view mode = name.substr(colon + 1);
                    if (mode != "hold" && mode != "linear") {
                        throw UsageError(where + ", column " + std::to_string(c + 1) + ": unknown mode " +
                                         QuotedText(mode) + " (use hold or linear)");
                    }
                    held = mode == "hold";
                    name = name.substr(0, colon);
                }
                indices.push_back(ColumnIndex(name, where + ", column " + std::to_string(c + 1)));
                // Set checks the index again, but here the message can still name the header's
                // line and column.
                CheckIndex(indices.back(), where + ", column " + std::to_string(c + 1));
                hold.push_back(held);
            }
            columns.resize(indices.size());
            continue;
        }
        if (fields.size() != indices.size() + 1) {
            throw UsageError(where + ": expected " + std::to_string(indices.size() + 1) + " columns, found " +
                             std::to_string(fields.size()));
        }
        for (std::size_t c = 0; c < fields.size(); ++c) {
            const double value = ParseFiniteReal(fields[c], where + ", column " + std::to_string(c + 1));
            if (c == 0) {
                // Equal times are refused too: the search and the interpolation in TableValue rely
                // on strictly rising times. A jump is therefore written with a held column, not
                // with two rows at one time.
                if (!times->empty() && !(value > times->back())) {
                    throw UsageError(where + ", column 1: time " + fields[c] + " does not come after the time before it");
                }
                times->push_back(value);
            } else {
                columns[c - 1].push_back(value);
            }
        }
    }
    if (indices.empty()) throw UsageError(file + ": no header line time,u<index>,...");
    // TableValue takes the first and last value without asking whether there is one, so an empty
    // table must stop here.
    if (times->empty()) throw UsageError(file + ": no data rows after the header");
    for (std::size_t c = 0; c < indices.size(); ++c) {
        Waveform w;
        w.kind = Waveform::Kind::kTable;
        w.table = TableColumn{times, std::move(columns[c]), hold[c]};
        // Column numbers count from 1 and the first column is time, so c = 0 is column 2.
        w.source = file + " column " + std::to_string(c + 2) + (hold[c] ? " (hold)" : " (linear)");
        Set(indices[c], std::move(w), file + ", column " + std::to_string(c + 2));
    }
}

// u must have room for count() values. Inputs without a signal are 0.
void InputSet::Values(double t, bool leftLimit, double* u) const {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        // The 0.0 for a missing signal is finite, so the error branch below is reached only with a
        // signal to name.
        u[i] = signals_[i] ? signals_[i]->Value(t, leftLimit) : 0.0;
        // Finite parameters may still overflow (an amplitude near the
        // largest double plus an offset): a library never sees the result.
        if (!std::isfinite(u[i])) {
            throw UsageError("input " + SignalLabel('u', static_cast<int>(i)) + " = " + signals_[i]->source +
                             " is " + ExactNumber(u[i]) + " at t = " + ExactNumber(t));
        }
    }
}

std::vector<double> InputSet::Breakpoints() const {
    std::vector<double> out;
    for (const auto& s : signals_) {
        if (s) s->AddBreakpoints(out);
    }
    // std::unique drops only neighbouring repeats, so the sort comes first. A step at 0.2 and a
    // table with rows at 0 and 0.2 give 0, 0.2. Times are compared exactly and are not limited to
    // the span of the run.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Inputs without a signal get no line, so a line's position is not the input's index; the label
// carries it.
std::vector<std::string> InputSet::Describe() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        if (signals_[i]) lines.push_back(SignalLabel('u', static_cast<int>(i)).append(" = ").append(signals_[i]->source));
    }
    return lines;
}

}  // namespace kvo
