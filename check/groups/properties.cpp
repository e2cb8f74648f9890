// The sequences group: seeded random call sequences judged call by call, a
// finding shown with the fewest calls that still show it on a fresh load;
// the same sequence on further loads in the same process; and what the
// library did to the process around every call (host_state.h).
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "host_state.h"
#include "sequences.h"

namespace kvo::check {
namespace {

// The checks the sequences judge, each with what it holds the library to.
struct SequenceCheck {
    const char* id;
    const char* rule;
};
constexpr SequenceCheck kChecks[] = {
    {"status.sequences", "every status as documented for the export and the state (before the start too, for the exports that work then)"},
    {"buffers.sequences", "nothing written outside an array's extent"},
    {"texts.sequences", "identity texts zero-terminated, printable, nothing past the zero"},
    {"inputs.sequences", "inputs left unchanged, GSI_GetPartials's u and x given back within rounding"},
    {"parameters.sequences", "parameters read back bit for bit as set (counts in range; before the start too), names well-formed"},
    {"events.sequences", "GSI_GetDiscX the t of the last evaluation, GSI_GetDiscY the outputs of GSI_GetY, dt NaN exactly for a NaN t"},
    {"signals.sequences", "trigger -1 or 1, the action 1 exactly while it is 1, the action name exact, the exception code after a stop"},
    {"determinism.sequences", "the same evaluation, with only queries, other evaluations or a pause between, the same bytes; queries stable"},
    {"startup.sequences", "a second GSI_Initialize, or GSI_Terminate, changing no answer"},
    {"partials.sequences", "no matrix written that is not held"},
};

struct Kept {
    SequenceFinding finding;
    std::vector<SequenceStep> steps;  // up to the call that shows it
    bool started = false;              // the steps ran on a started library
    std::uint64_t seed = 0;
    std::size_t total = 0;             // calls of the sequence up to there
};

std::string ShowSteps(const std::vector<std::string>& calls) {
    std::string s;
    const std::size_t shown = 16;
    const std::size_t from = calls.size() > shown ? calls.size() - shown : 0;
    if (from > 0) s = fmt::format("({} earlier calls) ", from);
    for (std::size_t i = from; i < calls.size(); ++i) s += (i > from ? "; " : "") + calls[i];
    return s;
}

// The finding with its sequence, cut down on fresh loads where they can be had cheaply.
std::string Evidence(ChildSession& s, const DynamicOptions& options, Kept& k) {
    std::vector<SequenceStep> steps = k.steps;
    if (k.started) {
        SequenceStep init;
        init.id = Id::GSI_Initialize;
        steps.insert(steps.begin(), init);
    }
    std::string how = fmt::format("seed {:#x}, call {} of the sequence", k.seed, k.total);
    std::vector<std::string> calls;
    if (options.reopen && !options.bridged) {
        std::vector<SequenceStep> small = Minimise(s, options.reopen, steps, k.finding.id, options.quick ? 24 : 48);
        const std::unique_ptr<GsiLibrary> lib = OpenAgain(options.reopen);
        SequenceRun again;
        if (lib) {
            GsiLibrary& home = s.library();
            s.UseLibrary(*lib);
            again = RunSequence(s, small, true, false, nullptr);
            s.UseLibrary(home);
        }
        if (std::any_of(again.findings.begin(), again.findings.end(), [&k](const SequenceFinding& f) { return f.id == k.finding.id; })) {
            how += fmt::format("; on a fresh load these {} calls show it", small.size());
            calls = again.calls;
            if (!options.traceFolder.empty()) {
                const std::string path = options.traceFolder + "/" + k.finding.id + ".gsitrace";
                const std::string error = WriteSequenceTrace(s, options.reopen, small, path);
                how += error.empty() ? " (the trace " + path + ": gsi-host replay)" : " (no trace: " + error + ")";
            }
        }
    }
    if (calls.empty()) {
        how += k.started ? "; after the calls of earlier sequences on the same load" : "";
        const std::size_t from = k.steps.size() > 40 ? k.steps.size() - 40 : 0;
        for (std::size_t i = from; i < k.steps.size(); ++i) calls.push_back(StepText(k.steps[i], s.QuerySizes()));
    }
    return k.finding.detail + " [" + how + ": " + ShowSteps(calls) + "]";
}

// The first sequence again on two more loads in this process: the same
// bytes, and the first of them gone from the process once unloaded.
void Reloads(ChildSession& s, const DynamicOptions& options, const std::vector<SequenceStep>& first, const SequenceRun& firstRun) {
    GsiLibrary& home = s.library();
    std::string differs;
    std::string unloaded;
    for (int load = 2; load <= 3 && differs.empty(); ++load) {
        std::unique_ptr<GsiLibrary> lib = OpenAgain(options.reopen);
        if (!lib) break;
        const std::string path = lib->path();
        s.UseLibrary(*lib);
        const SequenceRun run = RunSequence(s, first, false, false, nullptr);
        s.UseLibrary(home);
        const auto [a, b] = std::mismatch(firstRun.recording.begin(), firstRun.recording.end(), run.recording.begin(), run.recording.end());
        if (a != firstRun.recording.end() || b != run.recording.end()) {
            const std::size_t at = static_cast<std::size_t>(a - firstRun.recording.begin());
            differs = fmt::format("load {} in the same process differs from the first at call {} {}: {} / {}", load, at + 1,
                                  at < firstRun.calls.size() ? firstRun.calls[at] : "", a != firstRun.recording.end() ? a->substr(0, 120) : "nothing",
                                  b != run.recording.end() ? b->substr(0, 120) : "nothing");
        }
        lib.reset();
        if (load == 2 && MappedInProcess(path)) unloaded = "the library stays mapped in the process after it was unloaded (" + path + ")";
    }
    if (differs.empty()) s.Add("determinism.reload", Verdict::kPass, fmt::format("the first sequence ({} calls) gave the same bytes on two more loads in the same process", first.size()));
    else s.Add("determinism.reload", Verdict::kFail, differs + " (state kept across loads of the same file)");
    if (unloaded.empty()) s.Add("host.unload", Verdict::kPass, "unloaded, the library left no mapping in the process");
    else s.Add("host.unload", Verdict::kFail, unloaded);
}

}  // namespace

void Sequences(ChildSession& s, const DynamicOptions& options) {
    s.WatchHost(!options.bridged);
    const int count = options.quick ? 6 : 16;
    const int steps = options.quick ? 150 : 300;
    std::map<std::string, Kept> kept;
    std::vector<SequenceStep> first;
    SequenceRun firstRun;
    std::size_t calls = 0;
    gsi::HeldMatrices held;
    for (int k = 0; k < count; ++k) {
        const std::uint64_t seed = 0x5eed0000ULL + static_cast<std::uint64_t>(k);
        const std::vector<SequenceStep> seq = DrawSequence(seed, steps, k == 0);
        // The first from the load; the others go on on the started library.
        SequenceRun run = RunSequence(s, seq, true, k > 0, &held);
        calls += seq.size();
        for (const SequenceFinding& f : run.findings) {
            if (kept.contains(f.id)) continue;
            kept[f.id] = Kept{f, std::vector<SequenceStep>(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(f.step + 1)), k > 0, seed, f.step + 1};
        }
        if (k == 0) {
            first = seq;
            firstRun = std::move(run);
        }
    }
    s.WatchHost(false);
    s.SetCategory("determinism");
    for (const SequenceCheck& c : kChecks) {
        const auto it = kept.find(c.id);
        if (it == kept.end()) s.Add(c.id, Verdict::kPass, fmt::format("{} random calls in {} seeded sequences: {}", calls, count, c.rule));
        else s.Add(c.id, Verdict::kFail, Evidence(s, options, it->second));
    }
    if (options.reopen && !options.bridged) Reloads(s, options, first, firstRun);
}

}  // namespace kvo::check

namespace kvo::check {

// What the library changed in the checking processes, at the load or in a
// call of the sequences (the first change of each aspect).
void CollectHost(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& options, Report& report) {
    if (options.bridged) {
        report.Add("host.process", Verdict::kPass, "the library runs in the bridge's server: threads, descriptors, files, environment and signal dispositions of the host are not its to change");
        return;
    }
    struct Aspect {
        const char* aspect;
        const char* rule;
        Verdict verdict;
    };
    constexpr Aspect kAspects[] = {
        {"threads", "no thread left running", Verdict::kFail},
        {"descriptors", "no descriptor left open, closed or put over another (standard input, output and error among them)", Verdict::kFail},
        {"files", "no file made or removed in the working folder", Verdict::kFail},
        {"temp_files", "no file left in the temporary folder", Verdict::kWarn},
        {"environment", "the environment unchanged", Verdict::kFail},
        {"signals", "signal dispositions unchanged", Verdict::kFail},
        {"working_folder", "the working folder unchanged", Verdict::kFail},
    };
    bool watched = false;
    for (const GroupOutcome& o : outcomes) watched = watched || (o.name == "sequences" && o.completed);
    for (const Aspect& a : kAspects) {
        const std::string prefix = std::string("host ") + a.aspect + " ";
        std::string change;
        for (const GroupOutcome& o : outcomes) {
            for (const std::string& r : o.records) {
                if (change.empty() && r.rfind(prefix, 0) == 0) change = r.substr(prefix.size());
            }
        }
        const std::string id = std::string("host.") + a.aspect;
        if (!change.empty()) report.Add(id, a.verdict, change);
        else if (watched) report.Add(id, Verdict::kPass, std::string("around the load and every call of the sequences: ") + a.rule);
    }
}

}  // namespace kvo::check
