// Seeded random call sequences, the rules every call of them is judged by,
// and what the sequences group judges at its end (the partials against the
// documented method, aliasing).
#ifndef KVO_CHECK_GROUPS_SEQUENCES_H
#define KVO_CHECK_GROUPS_SEQUENCES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "group_support.h"

namespace kvo::check {

// Arrays are drawn this long; a call takes as many elements as its extent.
inline constexpr std::size_t kSequenceVector = 8;

struct SequenceStep {
    Id id = Id::GSI_GetX;
    CallInputs in;
    int waitMicros = 0;  // a pause before the call
};

// steps random calls from seed; fromLoad: first some of the exports that
// work before the start, then GSI_Initialize.
std::vector<SequenceStep> DrawSequence(std::uint64_t seed, int steps, bool fromLoad);
// "GSI_GetY(t=0.5, u=(0, nan), x=(1e+300), y, status)": the call with its values.
std::string StepText(const SequenceStep& step, const gsi::Sizes& sizes);

struct SequenceFinding {
    std::string id;       // the check it fails, "events.sequences"
    std::string detail;   // what the call did
    std::size_t step = 0; // the call that shows it
};

// The rules, call by call, with what earlier calls let a host know.
class SequenceJudge {
public:
    std::vector<SequenceFinding> Judge(const SequenceStep& step, const CallResult& r, const gsi::Sizes& sizes);
    // A GSI_Initialize returned; sizes are what the queries give now.
    void Started(const gsi::Sizes& sizes);

private:
    void JudgeStatus(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out) const;
    void JudgeBuffers(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out) const;
    void JudgeParameters(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out);
    void JudgeModelTime(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out);
    void JudgeSignals(const SequenceStep& st, const CallResult& r, std::vector<SequenceFinding>& out);
    void JudgeTrigger(const CallResult& r, std::vector<SequenceFinding>& out);
    void JudgeEvaluations(const SequenceStep& st, const CallResult& r, const gsi::Sizes& sizes, std::vector<SequenceFinding>& out);
    void JudgeQueries(const SequenceStep& st, const CallResult& r, std::vector<SequenceFinding>& out);

    bool started_ = false;
    bool initialized_ = false;  // a GSI_Initialize has been called
    gsi::Sizes startSizes_;
    std::optional<std::vector<real_T>> parameters_;  // what GSI_GetParameters must give
    std::optional<real_T> modelTime_;
    int_T lastStopStatus_ = -1;  // the status of the last GSI_GetY or GSI_GetDiscY
    // The last outputs and derivatives for an operating point, while only
    // queries have come since.
    struct Memo {
        std::vector<real_T> key;  // t, u, x
        std::string y;
        std::string xdot;         // GSI_GetDX right after that GSI_GetY
    };
    std::vector<Memo> memos_;
    std::string lastQueries_[gsi::kExportCount];  // a query's last answer, while only queries have come since
    bool reinitSince_ = false;                    // a second GSI_Initialize among those queries
    std::string lastYOutputs_;
    std::optional<std::vector<real_T>> lastYKey_;
    std::optional<real_T> trigger_;               // the last GSI_GetSensorTrigger, while nothing could change it
    bool previousWasY_ = false;
};

struct SequenceRun {
    std::vector<SequenceFinding> findings;  // the first of each check
    std::vector<std::string> recording;     // every written byte, call by call
    std::vector<std::string> calls;         // StepText of each call
};

// Runs steps on the session's library; judge: with the rules. started: the
// library was started before the first step; carried: the matrices held
// before it, kept up to date (null: none, a fresh load).
SequenceRun RunSequence(ChildSession& s, const std::vector<SequenceStep>& steps, bool judge, bool started, gsi::HeldMatrices* carried);
// Where a crash in a call of the export is filed.
const char* CategoryOfExport(Id id);
// The fewest of steps (the last kept) that still fail check id on fresh
// loads from reopen, in at most budget runs.
std::vector<SequenceStep> Minimise(ChildSession& s, const LibraryOpener& reopen, std::vector<SequenceStep> steps, const std::string& id, int budget);

// Another fresh load from reopen, the floating-point environment kept; null
// when it cannot be had.
std::unique_ptr<GsiLibrary> OpenAgain(const LibraryOpener& reopen);

// Makes steps again on a fresh load from reopen, recorded as a trace at
// path; the error, or empty.
std::string WriteSequenceTrace(ChildSession& s, const LibraryOpener& reopen, const std::vector<SequenceStep>& steps, const std::string& path);

void JudgePartialsMethod(Driver& d, std::uint64_t seed, int points);
void JudgeAliasing(ChildSession& s, const gsi::Sizes& sizes, std::uint64_t seed);

}  // namespace kvo::check

#endif  // KVO_CHECK_GROUPS_SEQUENCES_H
