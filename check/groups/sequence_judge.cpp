// The rules each call of a random sequence is judged by: those that hold for
// any GSI library, from what the calls before it let a host know.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "sequences.h"

namespace kvo::check {
namespace {

// GSI_GetException is ruled out whatever the export table says: JudgeStatus and JudgeBuffers hold
// its status and text to the rules only once the library has started.
bool AnyTime(Id id) { return !gsi::ExportOf(id).needsStart && id != Id::GSI_GetException; }

// A call that answers false here is taken as able to change the library: it clears trigger_,
// memos_ and lastQueries_, apart from the exceptions each of those rules makes. GSI_GetPartials is
// a query only with the integer argument 0; any other value counts as a change. An export wrongly
// listed here would make a legitimate change look like a finding.
bool IsQuery(Id id, const CallInputs& in) {
    switch (id) {
        case Id::GSI_GetVersionNumber: case Id::GSI_GetSourceCreator: case Id::GSI_Terminate: case Id::GSI_GetIndex:
        case Id::GSI_PutXdot: case Id::GSI_GetZanthModelName: case Id::GSI_GetErrorTol: case Id::GSI_GetModelName:
        case Id::GSI_GetNumU: case Id::GSI_GetNumY: case Id::GSI_GetNumX: case Id::GSI_GetNumDiscX: case Id::GSI_GetNumParameters:
        case Id::GSI_GetParameters: case Id::GSI_GetParameterName: case Id::GSI_GetX: case Id::GSI_GetDiscX:
        case Id::GSI_GetSensorTrigger: case Id::GSI_GetSensorAction: case Id::GSI_GetException:
            return true;
        case Id::GSI_GetPartials: return in.integer == 0;
        default: return false;
    }
}

// The queries whose answer must not change while only queries come.
bool IsStableQuery(Id id) {
    // Narrower than IsQuery, since JudgeQueries keeps one answer per export and does not look at
    // the arguments. GSI_GetParameterName and GSI_GetSensorAction answer by their input, so two
    // different answers prove nothing. GSI_GetDiscX and GSI_GetParameters have rules of their own
    // in JudgeModelTime and JudgeParameters.
    switch (id) {
        case Id::GSI_GetVersionNumber: case Id::GSI_GetSourceCreator: case Id::GSI_GetIndex: case Id::GSI_GetZanthModelName:
        case Id::GSI_GetNumU: case Id::GSI_GetNumY: case Id::GSI_GetNumX: case Id::GSI_GetNumDiscX: case Id::GSI_GetNumParameters:
        case Id::GSI_GetX: case Id::GSI_GetException: case Id::GSI_GetSensorTrigger:
            return true;
        default: return false;
    }
}

// Where a text's problems are filed: the identity texts, the names, the message.
const char* TextCategory(Id id) {
    if (id == Id::GSI_GetParameterName) return "parameters.sequences";
    if (id == Id::GSI_GetException) return "signals.sequences";
    return "texts.sequences";
}

// Equal bits, so 0.0 and -0.0 differ, but any NaN equals any other NaN whatever its payload.
bool SameValue(real_T a, real_T b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b)); }

bool SameValues(const std::vector<real_T>& a, const std::vector<real_T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!SameValue(a[i], b[i])) return false;
    }
    return true;
}

// The operating point of an evaluation, as the library receives it.
std::vector<real_T> KeyOf(const SequenceStep& st, const gsi::Sizes& sizes) {
    // Cut or filled with zeros to the library's own counts, so that drawn values beyond them don't
    // make two equal calls look different. With numU 2, numX 1, u {5} and x {7} the key is {t, 5,
    // 0, 7}.
    std::vector<real_T> key{st.in.t};
    for (int i = 0; i < sizes.numU; ++i) key.push_back(static_cast<std::size_t>(i) < st.in.u.size() ? st.in.u[static_cast<std::size_t>(i)] : 0.0);
    for (int i = 0; i < sizes.numX; ++i) key.push_back(static_cast<std::size_t>(i) < st.in.x.size() ? st.in.x[static_cast<std::size_t>(i)] : 0.0);
    return key;
}

// Stricter than SameValues: NaNs with different payloads are different points here, because the
// library received different bytes. The empty key of a call that is no evaluation never matches a
// kept one, which holds at least t.
bool SameKey(const std::vector<real_T>& a, const std::vector<real_T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(real_T)) == 0;
}

// Evaluations are compared through this text, so a change of status alone counts as a different
// result.
std::string Outputs(const CallResult& r) { return Vector(r.Reals()) + " status " + std::to_string(r.Status()); }

}  // namespace

// RunSequence sets this category before it makes the call, so it depends on the export alone and
// not on the outcome.
const char* CategoryOfExport(Id id) {
    switch (id) {
        case Id::GSI_GetVersionNumber: case Id::GSI_GetSourceCreator: case Id::GSI_GetZanthModelName: case Id::GSI_GetModelName: return "texts";
        case Id::GSI_DeltaT: case Id::GSI_GetDiscX: case Id::GSI_GetDiscY: return "events";
        case Id::GSI_GetPartials: return "partials";
        case Id::GSI_GetParameters: case Id::GSI_GetParameterName: case Id::GSI_SetParameters: return "parameters";
        case Id::GSI_GetSensorTrigger: case Id::GSI_GetUserAction: case Id::GSI_GetSensorAction: case Id::GSI_GetException: return "signals";
        case Id::GSI_GetY: case Id::GSI_GetDX: case Id::GSI_GetX: case Id::GSI_PutXdot: return "buffers";
        default: return "startup";
    }
}

// RunSequence calls this up front for a library already started, and otherwise after each
// GSI_Initialize has been judged. Only the first call takes the sizes: startSizes_ stays as it was
// at the start even if a later GSI_Initialize reports others.
void SequenceJudge::Started(const gsi::Sizes& sizes) {
    initialized_ = true;
    if (started_) return;
    started_ = true;
    startSizes_ = sizes;
    modelTime_.reset();
}

namespace {

// The step stays 0 here; RunSequence writes the real index, as the judge doesn't know its place in
// the sequence.
void Add(std::vector<SequenceFinding>& out, const char* id, const std::string& detail) { out.push_back(SequenceFinding{id, detail, 0}); }

}  // namespace

// Call once for each step, in the order the calls were made, since every rule leans on what
// earlier steps left in the members. Each rule reads the old state before it updates its own, and
// the state shared between rules changes only after the last of them.
std::vector<SequenceFinding> SequenceJudge::Judge(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes) {
    std::vector<SequenceFinding> out;
    JudgeStatus(st, r, sizes, out);
    if (started_ || AnyTime(st.id)) JudgeBuffers(st, r, sizes, out);
    JudgeParameters(st, r, sizes, out);
    JudgeModelTime(st, r, sizes, out);
    JudgeSignals(st, r, out);
    JudgeEvaluations(st, r, sizes, out);
    JudgeQueries(st, r, out);
    // Set after the rules, so that JudgeStatus and JudgeQueries still see the first GSI_Initialize
    // as the first.
    if (st.id == Id::GSI_Initialize) initialized_ = true;
    // JudgeEvaluations needs these as the previous call left them; updated any earlier, each
    // GSI_GetY would be compared with itself.
    previousWasY_ = st.id == Id::GSI_GetY;
    if (st.id == Id::GSI_GetY) {
        lastYKey_ = KeyOf(st, sizes);
        lastYOutputs_ = Outputs(r);
    }
    return out;
}

// Status by export and state.
void SequenceJudge::JudgeStatus(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out) const {
    const Id id = st.id;
    const int_T status = r.Status();
    const std::string name = r.Name();
    if (id == Id::GSI_Initialize) {
        // A repeated call may leave the status alone or write 0, while the first must write 0: the
        // sentinel is accepted here and is a finding in the next line.
        if (initialized_ && status != kStatusSentinel && status != 0) Add(out, "status.sequences", name + " again: status " + std::to_string(status) + ", documented: not written (or 0)");
        if (!initialized_ && status != 0) Add(out, "status.sequences", name + ": status " + std::to_string(status) + ", documented 0");
        return;
    }
    if (!(started_ || AnyTime(id)) || (id == Id::GSI_GetException && !started_)) return;
    // GSI_GetException's status is its code, the signals' to judge.
    const char* check = id == Id::GSI_GetException ? "signals.sequences" : "status.sequences";
    // Tested first, so that a status never written is reported as such and not as a wrong value.
    if (status == kStatusSentinel) Add(out, check, name + " left status at the sentinel " + std::to_string(kStatusSentinel));
    else if (!StatusAsDocumented(id, status, st.in, sizes))
        Add(out, check, name + ": status " + std::to_string(status) + ", documented " + DocumentedStatus(id) + (started_ ? "" : " (before GSI_Initialize)"));
}

// Buffers, texts and inputs.
void SequenceJudge::JudgeBuffers(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out) const {
    const Id id = st.id;
    const std::vector<std::string> breaches = r.GuardBreaches(CallResult::Buffers::kNotTexts);
    // One finding per kind of breach is enough, as RunSequence keeps only the first finding of
    // each id.
    if (!breaches.empty()) Add(out, id == Id::GSI_GetPartials ? "partials.sequences" : "buffers.sequences", breaches.front());
    const std::vector<std::string> textBreaches = r.GuardBreaches(CallResult::Buffers::kTexts);
    if (!textBreaches.empty()) Add(out, TextCategory(id), textBreaches.front());
    // An index outside the parameters has no name to judge. With numParameters 2, the indices 0
    // and 1 are judged and -1 and 2 are not; the guards around the buffer are checked for all of
    // them.
    const bool inRange = id != Id::GSI_GetParameterName || (st.in.integer >= 0 && st.in.integer < sizes.numParameters);
    if (!st.in.nullText && inRange && (id != Id::GSI_GetException || started_)) {
        if (const std::string problem = r.TextProblem(); !problem.empty()) Add(out, TextCategory(id), r.Name() + ": " + problem);
    }
    if (const std::vector<std::string> written = r.InputsWritten(); !written.empty()) Add(out, "inputs.sequences", written.front());
    if (const std::vector<std::string> back = NotGivenBack(r); !back.empty()) Add(out, "inputs.sequences", back.front());
}

// Parameters: read back as set, bit for bit, before the start too.
void SequenceJudge::JudgeParameters(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out) {
    const auto n = static_cast<std::size_t>(std::max(sizes.numParameters, 0));
    if (st.id == Id::GSI_SetParameters) {
        const int_T c = st.in.integer;
        // A count equal to n is still in range. With n = 2, the counts -1 and 3 make the values
        // unknown until the next full set or read.
        if (c < 0 || static_cast<std::size_t>(c) > n) {
            parameters_.reset();  // the implementer's answer
            return;
        }
        std::vector<real_T> set(static_cast<std::size_t>(c));
        for (std::size_t i = 0; i < set.size(); ++i) set[i] = i < st.in.values.size() ? st.in.values[i] : 0.0;
        // A shorter set replaces only the leading values: {1, 2, 3} known and {9} set gives {9, 2,
        // 3}. If the values aren't known in full, only a set of all n makes them known.
        if (parameters_ && parameters_->size() == n) std::copy(set.begin(), set.end(), parameters_->begin());
        else if (set.size() == n) parameters_ = set;
    } else if (st.id == Id::GSI_GetParameters) {
        const std::vector<real_T> got = r.Reals();
        if (parameters_ && parameters_->size() == got.size() && !SameValues(*parameters_, got))
            Add(out, "parameters.sequences", r.Name() + " gave " + Vector(got) + ", the values set were " + Vector(*parameters_));
        // What was read becomes the new reference even when it was wrong, so one lost value is not
        // reported again at every later read.
        parameters_ = got;
    }
}

// The model time: the t of the last evaluation, whatever else came (a
// linearisation may evaluate, or compute its matrices otherwise); and
// GSI_DeltaT: NaN in, NaN out; a finite t, a finite dt.
void SequenceJudge::JudgeModelTime(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out) {
    const Id id = st.id;
    // Both counts must be 1: the one at the first start and the one the library reports now.
    const bool timeOffered = started_ && startSizes_.numDiscX == 1 && sizes.numDiscX == 1;
    if (id == Id::GSI_GetY || id == Id::GSI_GetDX || id == Id::GSI_GetDiscY) {
        modelTime_ = st.in.t;
    } else if (id == Id::GSI_GetPartials && st.in.integer != 0) {
        // Such a call may or may not have moved the time, so nothing is expected until the next
        // evaluation or read.
        modelTime_.reset();
    } else if (id == Id::GSI_GetDiscX && timeOffered) {
        const std::vector<real_T> got = r.Reals();
        // After GSI_GetY at t = 0.5 the answer must be 0.5 to the bit. A NaN t is met by any NaN,
        // and an empty answer is a finding too.
        if (modelTime_ && (got.empty() || !SameValue(got[0], *modelTime_)))
            Add(out, "events.sequences", r.Name() + " gave " + Vector(got) + ", the model time is " + Number(*modelTime_) + " (the t of the last evaluation)");
        if (!got.empty()) modelTime_ = got[0];
    } else if (id == Id::GSI_DeltaT && started_) {
        const std::vector<real_T> dt = r.Reals();
        // An infinite t may give a finite or an infinite dt, but not NaN.
        if (!dt.empty() && (std::isnan(dt[0]) != std::isnan(st.in.t) || (std::isfinite(st.in.t) && !std::isfinite(dt[0]))))
            Add(out, "events.sequences", r.Name() + " gave dt " + Number(dt[0]));
    }
}

// Signals: the trigger and the acknowledgement agree, the action name is
// exact, the exception follows the stop.
void SequenceJudge::JudgeSignals(const SequenceStep& st, const CallResult& r, std::vector<SequenceFinding>& out) {
    const Id id = st.id;
    const int_T status = r.Status();
    if (id == Id::GSI_GetSensorTrigger) {
        JudgeTrigger(r, out);
    } else if (id == Id::GSI_GetUserAction) {
        const int_T action = r.IntOut();
        if (action != 0 && action != 1) Add(out, "signals.sequences", r.Name() + " gave action " + std::to_string(action));
        else if (trigger_ && (*trigger_ == 1.0) != (action == 1)) Add(out, "signals.sequences", r.Name() + " gave action " + std::to_string(action) + " with the trigger at " + Number(*trigger_));
        // The next GSI_GetSensorTrigger must then read -1, unless a call that is no query comes
        // between. A trigger of 1 thus allows one action of 1, and a second one straight after is
        // a finding.
        trigger_ = -1.0;  // acknowledged
    } else if (id == Id::GSI_GetSensorAction) {
        const int_T flag = r.IntOut();
        // The match is exact: "Restart", "restart " and the empty text all need flag 0.
        if (flag != (st.in.text == "restart" ? 1 : 0)) Add(out, "signals.sequences", r.Name() + " gave flag " + std::to_string(flag));
    } else if (id == Id::GSI_GetException && started_ && lastStopStatus_ >= 0 && (status == 1 || status == 3) && status != (lastStopStatus_ == 1 ? 3 : 1)) {
        // Status 1 from the last evaluation that gave 0 or 1 calls for code 3, and status 0 for
        // code 1. Codes other than 1 and 3 are not judged by this rule.
        Add(out, "signals.sequences", r.Name() + " gave code " + std::to_string(status) + " after GSI_GetY ended with status " + std::to_string(lastStopStatus_));
    } else if (!IsQuery(id, st.in)) {
        trigger_.reset();
    }
    // Other statuses, the sentinel among them, leave the last known one in place.
    if ((id == Id::GSI_GetY || id == Id::GSI_GetDiscY) && started_ && (status == 0 || status == 1)) lastStopStatus_ = status;
}

// The trigger is -1 or 1, and stays while nothing could change it.
void SequenceJudge::JudgeTrigger(const CallResult& r, std::vector<SequenceFinding>& out) {
    const std::vector<real_T> v = r.Reals();
    if (v.empty()) return;
    if (v[0] != 1.0 && v[0] != -1.0) Add(out, "signals.sequences", r.Name() + " gave " + Number(v[0]) + ", not -1 or 1");
    else if (trigger_ && *trigger_ != v[0]) Add(out, "signals.sequences", r.Name() + " gave " + Number(v[0]) + ", " + Number(*trigger_) + " before with nothing between that could change it");
    // Kept even when it is neither -1 nor 1, so the next read is compared with what the library
    // really gave.
    trigger_ = v[0];
}

// GSI_GetDiscY gives the outputs of GSI_GetY with the same arguments; the
// same evaluation, with only queries, other evaluations or the clock
// between, gives the same bytes.
void SequenceJudge::JudgeEvaluations(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out) {
    const Id id = st.id;
    const bool evaluation = id == Id::GSI_GetY || id == Id::GSI_GetDX || id == Id::GSI_GetDiscY;
    const std::vector<real_T> key = evaluation ? KeyOf(st, sizes) : std::vector<real_T>{};
    // True only if the call directly before was GSI_GetY at this very point; a query between is
    // enough to make it false.
    const bool afterSameY = previousWasY_ && lastYKey_ && SameKey(*lastYKey_, key);
    if (id == Id::GSI_GetDiscY && started_ && afterSameY && lastYOutputs_ != Outputs(r))
        Add(out, "events.sequences", r.Name() + " gave " + Outputs(r) + ", GSI_GetY with the same arguments just before " + lastYOutputs_);
    if (!started_ || !(id == Id::GSI_GetY || (id == Id::GSI_GetDX && afterSameY))) {
        // GSI_GetDiscY, GSI_DeltaT, GSI_SetParameters and GSI_GetUserAction all forget the kept
        // results. A GSI_GetDX that doesn't follow its own GSI_GetY is neither compared nor kept,
        // but forgets nothing.
        if (!IsQuery(id, st.in) && id != Id::GSI_GetDX && id != Id::GSI_Initialize) memos_.clear();
        return;
    }
    auto memo = std::find_if(memos_.begin(), memos_.end(), [&key](const Memo& m) { return SameKey(m.key, key); });
    if (memo == memos_.end()) {
        // Bounds the search on long sequences. The point added first goes first, and losing it
        // only means that a later repeat has nothing to be compared with.
        if (memos_.size() >= 64) memos_.erase(memos_.begin());
        memos_.push_back(Memo{key, {}, {}});
        // The push may have moved the elements, so the iterator is taken anew.
        memo = memos_.end() - 1;
    }
    std::string& kept = id == Id::GSI_GetY ? memo->y : memo->xdot;
    const std::string now = Outputs(r);
    // Empty means not seen yet, which no real result can be mistaken for, since Outputs always
    // contains the status.
    if (!kept.empty() && kept != now) Add(out, "determinism.sequences", r.Name() + " gave " + now + ", the same call earlier " + kept + " (with only queries and other evaluations between)");
    kept = now;
}

// Queries answer the same while only queries come; a second GSI_Initialize
// or GSI_Terminate among them changes nothing either.
void SequenceJudge::JudgeQueries(const SequenceStep& st, const CallResult& r, std::vector<SequenceFinding>& out) {
    const Id id = st.id;
    if (IsStableQuery(id) && started_) {
        std::string& last = lastQueries_[static_cast<std::size_t>(id)];
        const std::string now = r.Recording();
        if (!last.empty() && last != now) {
            // Drops everything up to the first space, as the name is already given. Without a
            // space, npos + 1 wraps to 0 and the whole recording stays.
            std::string detail = r.Name() + " gave " + now.substr(now.find(' ') + 1);
            detail += ", " + last.substr(last.find(' ') + 1) + " before";
            // The same difference is filed by what came between: as a startup matter if the
            // library was initialised or terminated again, otherwise as a lack of determinism.
            detail += reinitSince_ ? " a GSI_Initialize or GSI_Terminate after the start" : " with only queries between";
            Add(out, reinitSince_ ? "startup.sequences" : "determinism.sequences", detail);
        }
        last = now;
    }
    if (id == Id::GSI_Initialize || id == Id::GSI_Terminate) {
        // The kept answers are left in place on purpose, so that the next query is compared across
        // the repeated call.
        if (initialized_) reinitSince_ = true;
        if (!initialized_ && id == Id::GSI_Initialize) {
            for (std::string& q : lastQueries_) q.clear();
        }
    } else if (!IsQuery(id, st.in)) {
        for (std::string& q : lastQueries_) q.clear();
        // Once the answers are forgotten, a difference found later can no longer be put down to
        // the earlier GSI_Initialize or GSI_Terminate.
        reinitSince_ = false;
    }
}

}  // namespace kvo::check
