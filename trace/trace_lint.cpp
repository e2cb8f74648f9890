// lint: the host's calling order, checked call by call.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "trace_tools.h"

namespace kvo::trace {

using gsi::ArgKind;
using gsi::ExportId;

// LintTrace's findings carry the rule as an enum, and PrintLint puts this text in brackets after
// the call. The switch has no default, so a value outside the enum falls through to "?".
const char* LintRuleName(LintRule rule) {
    switch (rule) {
        case LintRule::BeforeStart: return "before-start";
        case LintRule::DerivativesWithoutOutputs: return "dx-without-y";
        case LintRule::TimeBackwards: return "time-backwards";
        case LintRule::EventPassed: return "event-passed";
        case LintRule::EventWithoutDeltaT: return "event-without-deltat";
        case LintRule::AfterStop: return "after-stop";
        case LintRule::MatrixNotComputed: return "matrix-not-computed";
        case LintRule::SizesChanged: return "sizes-changed";
    }
    return "?";
}

namespace {

// Calls that evaluate the model at a point: the ones an event must be
// followed by GSI_DeltaT before.
bool Evaluates(ExportId id) {
    return id == ExportId::GSI_GetY || id == ExportId::GSI_GetDX || id == ExportId::GSI_GetDiscY ||
           id == ExportId::GSI_GetPartials;
}

// Gives the index of the first argument of this kind, narrowed to one name when a name is given,
// or -1. Callers test for -1 before they index call.args.
int FindArg(const gsi::ExportInfo& entry, ArgKind kind, const char* name = nullptr) {
    for (int i = 0; i < entry.argCount; ++i) {
        if (entry.args[i].kind == kind && (name == nullptr || std::strcmp(entry.args[i].name, name) == 0)) return i;
    }
    return -1;
}

// Compares bits, not numbers: a NaN equals the same NaN, while 0.0 and -0.0 differ. The empty case
// is settled first, so memcmp is not handed the data pointer of an empty vector.
bool SameBits(const std::vector<real_T>& a, const std::vector<real_T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(real_T)) == 0);
}

std::string Num(std::uint64_t n) { return std::to_string(n); }

// The values an input array of this name held when the library received it.
const std::vector<real_T>& Array(const CallRecord& call, const char* name) {
    // The function returns a reference, so an export without such an argument needs an empty
    // vector that outlives the call. Otherwise the reference points into the record and is good
    // only as long as that is.
    static const std::vector<real_T> kNone;
    const int i = FindArg(call.entry(), ArgKind::RealsIn, name);
    return i >= 0 ? call.args[i].in : kNone;
}

class Linter {
public:
    // The rules run against the state the earlier calls left, and only then does the call change
    // that state. With Follow first, GSI_Initialize would count as started before its own check
    // and GSI_GetDiscY would be reported as evaluating after itself.
    void Check(const CallRecord& call) {
        const gsi::ExportInfo& entry = call.entry();
        const ExportId id = call.id;
        const int statusArg = gsi::StatusIndex(entry);
        const bool hasStatus = statusArg >= 0 && call.args[statusArg].present;
        // A null status pointer reads as 0, so Follow treats such a call as a success; the stop
        // and size rules ask for hasStatus as well.
        const int_T status = hasStatus ? call.args[statusArg].after : 0;
        const int tArg = FindArg(entry, ArgKind::Real, "t");
        const bool hasTime = tArg >= 0;
        const real_T t = hasTime ? call.args[tArg].real : 0.0;

        if (entry.needsStart && !started_) {
            Add(call, LintRule::BeforeStart, std::string("needs the started state, and GSI_Initialize has not been called"));
        }
        if (stopCall_ != 0 && entry.needsStart && id != ExportId::GSI_GetException) {
            Add(call, LintRule::AfterStop, "comes after the stop reported by call " + Num(stopCall_));
        }
        // The breach belongs to the event, so it is filed under the event's number, which is lower
        // than the current call's. For two GSI_GetDiscY in a row, the second reports the first and
        // then becomes the pending one in Follow.
        if (pendingEvent_ != 0 && Evaluates(id)) {
            Add(pendingEvent_, ExportId::GSI_GetDiscY, LintRule::EventWithoutDeltaT,
                "is not followed by GSI_DeltaT: call " + Num(call.number) + " " + entry.name + " evaluates first");
            pendingEvent_ = 0;
        }
        // Must come before Follow, which may raise the floor to this call's own time and replace
        // the announced event.
        if (hasTime) CheckTime(call, t);
        Follow(call, t, status);
        // The stop is reported by the outputs calls' status 1 and GSI_GetException's 3.
        if (hasStatus && stopCall_ == 0 &&
            (((id == ExportId::GSI_GetY || id == ExportId::GSI_GetDiscY) && status == 1) ||
             (id == ExportId::GSI_GetException && status == 3))) {
            // Only the first stop is kept, and it is set after the AfterStop check, so the call
            // that reports the stop is not itself a breach.
            stopCall_ = call.number;
        }
        CheckSizes(call, status, hasStatus);
    }

    std::vector<LintFinding> findings;

private:
    struct Point {
        std::uint64_t call = 0;
        real_T t = 0.0;
        std::vector<real_T> u, x;
    };

    // What the call changes in the state of the run, and the rules that
    // belong to one export.
    void Follow(const CallRecord& call, real_T t, int_T status) {
        const gsi::ExportInfo& entry = call.entry();
        switch (call.id) {
            case ExportId::GSI_Initialize:
                started_ = true;
                floorCall_ = 0;  // a new run may start at any time
                break;
            case ExportId::GSI_GetY:
                // The arrays are copied, so the point stays valid once the record is gone. The
                // status is not looked at: a GSI_GetY that failed also sets the point.
                outputs_ = {call.number, t, Array(call, "u"), Array(call, "x")};
                break;
            case ExportId::GSI_GetDX:
                if (outputs_.call == 0) {
                    // The time is compared by its bits, as SameBits does for the arrays. GSI_GetDX
                    // leaves outputs_ alone, so several of them in a row are all measured against
                    // the same GSI_GetY.
                    Add(call, LintRule::DerivativesWithoutOutputs, "comes before any GSI_GetY");
                } else if (std::bit_cast<std::uint64_t>(outputs_.t) != std::bit_cast<std::uint64_t>(t) ||
                           !SameBits(outputs_.u, Array(call, "u")) || !SameBits(outputs_.x, Array(call, "x"))) {
                    Add(call, LintRule::DerivativesWithoutOutputs,
                        "is not at the time, inputs and states of the last GSI_GetY (call " + Num(outputs_.call) + ")");
                }
                break;
            case ExportId::GSI_GetDiscY:
                pendingEvent_ = call.number;
                Major(call, t);
                break;
            case ExportId::GSI_DeltaT: {
                pendingEvent_ = 0;
                Major(call, t);
                const int dtArg = FindArg(entry, ArgKind::RealsOut);
                // The single output is a step from t: at t=1.0 an output of 0.25 announces an
                // event at 1.25. A failed status, a null or longer array, or an infinite or NaN
                // sum leaves the announcement as it was.
                if (status == 0 && dtArg >= 0 && call.args[dtArg].out.size() == 1) {
                    const real_T next = t + call.args[dtArg].out[0];
                    if (std::isfinite(next)) {
                        announcedCall_ = call.number;
                        announced_ = next;
                    }
                }
                break;
            }
            case ExportId::GSI_GetUserAction: {
                const int action = FindArg(entry, ArgKind::IntOut);
                // An answer of 1 lifts the floor, so the next calls may go back in time without a
                // breach.
                if (action >= 0 && call.args[action].present && call.args[action].after == 1) floorCall_ = 0;
                break;
            }
            case ExportId::GSI_GetPartials: CheckMatrix(call, status); break;
            default: break;
        }
    }

    void Add(const CallRecord& call, LintRule rule, const std::string& message) {
        Add(call.number, call.id, rule, message);
    }
    void Add(std::uint64_t number, ExportId id, LintRule rule, const std::string& message) {
        findings.push_back({number, id, rule, message});
    }

    void CheckTime(const CallRecord& call, real_T t) {
        // Equal times pass, and only an earlier one is a breach. With the floor at 2.0, a call at
        // 1.5 is reported and lowers the floor to 1.5, so a following call at 1.6 is not reported
        // again.
        if (floorCall_ != 0 && t < floor_) {
            Add(call, LintRule::TimeBackwards,
                "t=" + FormatReal(t) + " is before t=" + FormatReal(floor_) + " of call " + Num(floorCall_) +
                    ", with no restart between");
            // Each jump back is one breach: the calls after it are measured from where it went.
            floor_ = t;
            floorCall_ = call.number;
        }
        // With an event announced at 1.25, other calls at 1.25 are accepted and leave it open,
        // GSI_GetDiscY at exactly 1.25 settles it, and any call at 1.3 before that is a breach.
        // The announcement is then dropped, so one missed event gives one finding.
        if (announcedCall_ != 0) {
            if (call.id == ExportId::GSI_GetDiscY && t == announced_) {
                announcedCall_ = 0;
            } else if (t > announced_) {
                Add(call, LintRule::EventPassed,
                    "t=" + FormatReal(t) + " passes the event at t=" + FormatReal(announced_) + " announced by call " +
                        Num(announcedCall_) + " without GSI_GetDiscY there");
                announcedCall_ = 0;
            }
        }
    }

    // An event or a schedule step: the time later calls must not go back behind.
    void Major(const CallRecord& call, real_T t) {
        // Only GSI_GetDiscY and GSI_DeltaT come here, so outputs or derivatives evaluated at a
        // later trial time do not raise the floor. At an equal time the floor passes to the newer
        // call, which the message then names.
        if (floorCall_ == 0 || t >= floor_) {
            floor_ = t;
            floorCall_ = call.number;
        }
    }

    void CheckMatrix(const CallRecord& call, int_T status) {
        const gsi::ExportInfo& entry = call.entry();
        const int which = FindArg(entry, ArgKind::Char);
        const int compute = FindArg(entry, ArgKind::Int);
        if (which < 0 || compute < 0) return;
        const int_T w = call.args[which].integer;
        const int_T c = call.args[compute].integer;
        const int k = gsi::HeldMatrices::Index(w);
        // A compute argument of 0 asks for a matrix without computing it, so one must be held
        // already. This has to be tested before held_.After applies the call's own effect. Index k
        // maps to a letter: 2 gives C.
        if (c == 0 && k >= 0 && held_.Held(k) == 0) {
            const std::string name(1, static_cast<char>('A' + k));
            Add(call, LintRule::MatrixNotComputed,
                "selects " + name + " with no computing call since " +
                    (lastHandOut_[k] != 0 ? "its hand-out in call " + Num(lastHandOut_[k]) : std::string("the start")));
        }
        // Whether a matrix is held does not depend on the sizes: count each as one entry.
        held_.After(gsi::Sizes{1, 1, 1, 1, 1}, w, c, status);
        // Set after the check above, so that a breach names the earlier hand-out and not this
        // call.
        if (status == 0 && k >= 0) lastHandOut_[k] = call.number;
    }

    void CheckSizes(const CallRecord& call, int_T status, bool hasStatus) {
        const gsi::ExportInfo& entry = call.entry();
        const int count = FindArg(entry, ArgKind::IntOut, "count");
        if (!started_ || entry.reports == gsi::Extent::None || count < 0 || !hasStatus || status != 0 || !call.args[count].present) return;
        Answer& first = sizes_[static_cast<std::size_t>(call.id)];
        const int_T n = call.args[count].after;
        if (first.call == 0) {
            first = {call.number, n};
        } else if (first.value != n) {
            Add(call, LintRule::SizesChanged,
                "answers " + std::to_string(n) + " where call " + Num(first.call) + " answered " +
                    std::to_string(first.value));
        }
    }

    struct Answer {
        std::uint64_t call = 0;
        int_T value = 0;
    };

    bool started_ = false;
    std::uint64_t stopCall_ = 0;
    std::uint64_t pendingEvent_ = 0;
    // floor_ has a meaning only while floorCall_ is not 0, and announced_ only while
    // announcedCall_ is not 0, since any time, 0.0 included, can be a real one.
    std::uint64_t floorCall_ = 0;
    real_T floor_ = 0.0;
    std::uint64_t announcedCall_ = 0;
    real_T announced_ = 0.0;
    Point outputs_;
    gsi::HeldMatrices held_;
    std::uint64_t lastHandOut_[4] = {};
    Answer sizes_[gsi::kExportCount];
};

}  // namespace

std::vector<LintFinding> LintTrace(const std::vector<std::uint8_t>& trace, std::string* endNote) {
    Linter linter;
    const std::string note = WalkTrace(
        trace,
        [&](const CallRecord& call, bool finished) {
            // A call that did not return has no status or outputs to judge, so it is left out.
            if (finished) linter.Check(call);
        },
        [](const std::string& /*note*/) {});
    if (endNote != nullptr) *endNote = note;
    // An event without GSI_DeltaT is found at a later call but filed under the event's number, so
    // findings can be out of order. The stable sort keeps the order of the checks within one call.
    std::stable_sort(linter.findings.begin(), linter.findings.end(),
                     [](const LintFinding& a, const LintFinding& b) { return a.call < b.call; });
    // The move is needed: a member of a local object is not moved implicitly on return, so the
    // vector would be copied.
    return std::move(linter.findings);
}

std::size_t PrintLint(const std::vector<std::uint8_t>& trace, const TextSink& out) {
    std::string endNote;
    const std::vector<LintFinding> findings = LintTrace(trace, &endNote);
    TextOutput text(out);
    for (const LintFinding& f : findings) {
        text.Line("call " + std::to_string(f.call) + " " + gsi::ExportOf(f.id).name + " [" + LintRuleName(f.rule) +
                  "]: " + f.message);
    }
    // cppcheck-suppress knownConditionTrueFalse ; LintTrace sets endNote through its pointer
    if (!endNote.empty()) text.Line("# " + endNote);
    text.Line(std::to_string(findings.size()) + (findings.size() == 1 ? " breach" : " breaches") +
              " of the calling order");
    // TextOutput has no destructor that flushes, so without this the lines since its last full
    // chunk would be lost.
    text.Flush();
    return findings.size();
}

}  // namespace kvo::trace
