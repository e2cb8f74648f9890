// gsi-host sweep: a study of many runs, on all cores or on a Slurm cluster.
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "command_options.h"
#include "commands.h"
#include "host_error.h"
#include "journal.h"
#include "output_files.h"
#include "progress_bar.h"
#include "results_file.h"
#include "run_guard.h"
#include "self_path.h"
#include "slurm.h"
#include "study.h"
#include "sweep_plot.h"
#include "sweep_runs.h"
#include "text_format.h"
#include "warm_servers.h"

namespace kvo {
namespace {

using Clock = std::chrono::steady_clock;

// Filled by the option parser, then read by RunSweep. A 0 in jobs or chunkRuns means "not given":
// jobsOf then takes the machine's cores, and RunSweep works out a chunk size from the number of
// runs.
struct SweepOptions {
    std::string study;
    std::string output;
    std::string plot;
    long jobs = 0;
    long chunkRuns = 0;
    bool quiet = false;
    bool slurm = false;
    std::string partition, time;
    long arrayLimit = 0;
    std::string slurmTask;  // set inside an array task: its task list
    bool coldServers = false;
};

// The servers a study's runs take through the bridge (none for a library
// that runs in-process, or with --cold-servers).
bridge::WarmServers ServersFor(const sweep::Study& study, int jobs, bool cold) {
    return bridge::WarmServers(study.library, bridge::WarmOptions{jobs, study.isolate, cold});
}

// There is no default case, so a compiler that checks switches over enums can point out a kind
// without a mapping; such a kind ends as kInternal below.
ExitCode CodeOf(const sweep::SweepError& e) {
    switch (e.kind()) {
        case sweep::SweepError::Kind::kStudy: return ExitCode::kUsage;
        case sweep::SweepError::Kind::kOutput: return ExitCode::kOutput;
        // sbatch refused what the command line asked of it (a partition, a
        // time limit, a cluster without Slurm): not a fault of the host's own.
        case sweep::SweepError::Kind::kScheduler: return ExitCode::kUsage;
    }
    return ExitCode::kInternal;
}

std::string Duration(double seconds) {
    // Written as a negation so that NaN, for which each comparison is false, also gives "?". It
    // keeps huge values away from lround as well.
    if (!(seconds < 1e9)) return "?";
    // Rounded before the unit is chosen: 59.6 becomes 60 and reads "1 min 0 s", not "60 s". 3725
    // reads "1 h 2 min".
    const long s = std::lround(seconds);
    if (s < 60) return fmt::format("{} s", s);
    if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
    return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

// The running program's own file: array tasks run this very gsi-host, wherever it was installed.
std::string SelfPath() {
    std::string file = self::ModuleFile();
    if (file.empty()) throw HostError(ExitCode::kInternal, "cannot find the file of the running gsi-host");
    return file;
}

// Joins without resolving: "../a.json" in /home/x gives "/home/x/../a.json". The file need not
// exist yet, which matters for an output still to be written. A working folder longer than the
// buffer makes getcwd fail and ends in the error.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) throw HostError(ExitCode::kOutput, "cannot read the working folder");
    return std::string(buffer) + "/" + path;
}

// Makes the runs the chunks lack, recording each in this process's journal
// of its chunk. Returns false when a stop signal ended it.
class ChunkMaker {
public:
    // The study and the folder are held by reference and must outlive the maker. The tag must
    // differ between processes that work on the same folder, since it marks whose journal a record
    // goes to.
    ChunkMaker(const sweep::Study& study, const sweep::WorkFolder& folder, std::string tag, PoolSettings settings)
        : study_(study), folder_(folder), tag_(std::move(tag)), settings_(settings) {}

    // The runs of the study without a record; only chunks with journals are read.
    std::uint64_t Missing() const {
        // Counts down from the size of the study: with 1000 runs and two journaled chunks holding
        // 256 and 100 records, 644 are missing. The journals are read anew on each call, so a
        // later call also sees what was recorded in between, by this process or by Slurm tasks.
        const std::vector<std::uint64_t> recorded = folder_.ChunksWithJournals();
        return std::accumulate(recorded.begin(), recorded.end(), folder_.runs(),
                               [this](std::uint64_t sum, std::uint64_t chunk) { return sum - sweep::RecordedRuns(folder_, chunk); });
    }

    // Works through two callbacks that MakeRuns calls: next hands out a run to make, done takes
    // its record. Both use the local variables here by reference and take no lock, so they count
    // on being called one at a time and not after MakeRuns has returned.
    bool Make(const std::vector<std::uint64_t>& chunks, const std::function<void(const sweep::RunRecord&)>& finished) {
        std::size_t nextChunk = 0;
        std::vector<std::uint64_t> pending;
        std::size_t at = 0;
        // Ordered by chunk, so begin() is the lowest one open. A record of chunk 5 closes the
        // journals of chunks 0 to 2 and leaves 3 and 4 open for runs that finish late. This keeps
        // the number of open files small in a long study.
        std::map<std::uint64_t, std::unique_ptr<sweep::JournalWriter>> journals;
        const auto next = [&](std::uint64_t& run) {
            // A loop and not an if: a chunk whose runs are all recorded leaves pending empty, and
            // the next chunk must then be tried. The first call enters it too, as both at and the
            // size start at 0. False means there are no more runs to hand out.
            while (at == pending.size()) {
                if (nextChunk == chunks.size()) return false;
                const std::uint64_t chunk = chunks[nextChunk++];
                // A chunk's records are looked up only when its turn comes, so the list of pending
                // runs stays at one chunk however large the study is.
                const std::vector<sweep::RecordPlace> places = folder_.ChunkRecords(chunk);
                pending.clear();
                at = 0;
                for (std::size_t i = 0; i < places.size(); ++i) {
                    // A size of 0 marks a run without a record. With 256 runs to a chunk, an empty
                    // fourth place (i = 3) in chunk 2 is run 512 + 3 = 515.
                    if (places[i].size == 0) pending.push_back(folder_.ChunkBegin(chunk) + i);
                }
            }
            run = pending[at++];
            return true;
        };
        const auto done = [&](sweep::RunRecord&& record) {
            // The way back from run to chunk: 515 / 256 = 2. Runs finish in any order, so the
            // record's own number decides, not the chunk being handed out.
            const std::uint64_t chunk = record.run / folder_.chunkRuns();
            // The journal is opened at the first record of its chunk, so a chunk with nothing left
            // to make gets no new journal.
            auto& journal = journals[chunk];
            if (!journal) journal = folder_.Journal(chunk, tag_);
            // Recorded first, reported second: if Append throws, the run is not counted as done.
            journal->Append(record);
            finished(record);
            // Chunks far behind the one being handed out are finished: their journals can close.
            while (!journals.empty() && journals.begin()->first + 2 < chunk) journals.erase(journals.begin());
        };
        return MakeRuns(study_, folder_.layout(), settings_, next, done);
    }

private:
    const sweep::Study& study_;
    const sweep::WorkFolder& folder_;
    std::string tag_;
    PoolSettings settings_;
};

// The progress bar's counts: runs done, failed, and the time left at this session's pace.
class Counter {
public:
    // The runs in before were made by earlier sessions. They move the bar but stay out of the
    // pace, which would otherwise look far too fast after a resume.
    Counter(std::uint64_t total, std::uint64_t before, bool shown) : total_(total), before_(before), bar_(1.0, shown) {}
    void Add(const sweep::RunRecord& record) {
        // Counted before the division below, which therefore has a divisor of at least 1.
        ++done_;
        if (sweep::IsFailure(record.exitCode)) ++failed_;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        // With 1000 runs, 400 of them from before, and 100 made in 50 s: 0.5 s a run times the 500
        // left is 250 s, shown as "4 min 10 s". The subtraction is unsigned, so Add must not be
        // called more often than there were runs missing.
        const double left = elapsed / static_cast<double>(done_) * static_cast<double>(total_ - before_ - done_);
        bar_.Show(static_cast<double>(before_ + done_) / static_cast<double>(total_),
                  fmt::format("{} of {} runs, {} failed, {} left", before_ + done_, total_, failed_, Duration(left)));
    }
    std::uint64_t done() const { return done_; }

private:
    std::uint64_t total_, before_;
    std::uint64_t done_ = 0, failed_ = 0;
    ProgressBar bar_;
    // The clock starts with the object, so the counter is built just before the runs begin;
    // otherwise the time spent probing the library would count as pace.
    Clock::time_point start_ = Clock::now();
};

// A given number is capped at 4096 before it is narrowed to int. Without one, the online cores
// count, or 1 when sysconf cannot tell (it returns -1).
int jobsOf(long jobs) {
    if (jobs > 0) return static_cast<int>(std::min(jobs, 4096L));
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<int>(cores) : 1;
}

// Inside a Slurm array task: the chunks on this task's line, with the cores Slurm gave it.
int RunSlurmTask(const SweepOptions& o, const sweep::Study& study) {
    // A task works only in a folder the submitting host has made. It has no chunk size and no
    // layout of its own to offer, hence the 0 and the null, and stops if the folder has no layout
    // either.
    if (!sweep::WorkFolder::Exists(o.output)) throw HostError(ExitCode::kInternal, "--slurm-task: " + o.output + " has no work folder");
    const sweep::WorkFolder folder = sweep::WorkFolder::Open(o.output, study, 0, nullptr);
    if (!folder.HasLayout()) throw HostError(ExitCode::kInternal, "the work folder " + folder.path() + " has no layout: submit the study again");
    const char* cpus = std::getenv("SLURM_CPUS_PER_TASK");
    PoolSettings settings;
    // Text that is not a number gives 0 from strtol, which the clamp raises to 1. An unset
    // variable also means one run at a time.
    settings.jobs = cpus != nullptr ? static_cast<int>(std::clamp(std::strtol(cpus, nullptr, 10), 1L, 4096L)) : 1;
    settings.route.isolate = study.isolate;
    bridge::WarmServers servers = ServersFor(study, settings.jobs, o.coldServers);
    settings.servers = &servers;
    const char* job = std::getenv("SLURM_ARRAY_JOB_ID");
    const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
    // Task 3 of array job 812 writes under "s812_3", which keeps its journals apart from those of
    // the other tasks in the array.
    const std::string tag = fmt::format("s{}_{}", job != nullptr ? job : "0", task != nullptr ? task : "0");
    const StopSignalScope signals;
    ChunkMaker maker(study, folder, tag, settings);
    // No one watches a task's progress, so the callback is empty. What counts are the records in
    // the journals, which the submitting host merges.
    if (!maker.Make(sweep::TaskChunks(o.slurmTask), [](const sweep::RunRecord&) {})) ThrowIfStopSignal("in a Slurm task");
    return 0;
}

// Goes from study to results in an order that allows a resume: the work folder is opened, the
// missing runs are recorded in it, the results are written from it, and only then is it removed. A
// stop or an error before that leaves the records for the next call with the same command.
int RunSweep(SweepOptions& o) {
    sweep::Study study = sweep::LoadStudy(o.study);
    // At least four characters, so that a name stands before ".h5". The size test comes first
    // because size() - 3 would wrap around on a shorter string.
    if (o.output.size() < 4 || o.output.compare(o.output.size() - 3, 3, ".h5") != 0) {
        throw UsageError("-o: '" + PrintableText(o.output) + "' must end in .h5 (the CSV beside it takes the same name)");
    }
    // Array tasks come through this same function and leave here: they write no results and no
    // plot, so the checks below are not for them.
    if (!o.slurmTask.empty()) return RunSlurmTask(o, study);
    // The CSV's name is derived and not typed by the user, so a clash with it would be easy to
    // overlook.
    CheckDistinctFiles({{"STUDY", o.study}, {"the study's library", study.library}},
                       {{"-o", o.output}, {"the CSV beside -o", sweep::CsvPathFor(o.output)}, {"--plot", o.plot}});
    std::optional<SweepPlot> plot;
    // Built this early because the constructor refuses a wrong file ending, which should cost no
    // runs.
    if (!o.plot.empty()) plot.emplace(study, o.plot);

    const auto started = Clock::now();
    LibraryRouteOptions route;
    route.isolate = study.isolate;
    // The library's sizes and names, from the work folder of an interrupted
    // study or from a first load in a child.
    const std::uint64_t runs = study.Runs();
    if (o.chunkRuns > static_cast<long>(sweep::kMaxChunkRuns)) {
        throw UsageError(fmt::format("--chunk-runs: at most {}", sweep::kMaxChunkRuns));
    }
    // By default at least 256 runs to a chunk, and more once that would give over 1000 chunks:
    // 10,000 runs make 40 chunks of 256 at most, 1,000,000 runs make 1000 chunks of 1000. Rounding
    // up keeps the count from passing 1000.
    const std::uint64_t chunkRuns = o.chunkRuns > 0 ? static_cast<std::uint64_t>(o.chunkRuns)
                                                    : std::max<std::uint64_t>(256, (runs + 999) / 1000);
    // A new study's library is looked at before anything is made: a study it
    // refuses leaves no work folder behind.
    // The runs made here take warm servers (none go to a cluster's tasks,
    // which keep their own).
    bridge::WarmServers servers = ServersFor(study, jobsOf(o.jobs), o.coldServers || o.slurm);
    std::optional<sweep::Layout> probed;
    if (!sweep::WorkFolder::Exists(o.output)) probed = ProbeStudy(study, route, &servers);
    sweep::WorkFolder folder = sweep::WorkFolder::Open(o.output, study, chunkRuns, probed ? &*probed : nullptr);
    // Covers a folder that exists but has no layout, as nothing was probed for it above. From here
    // on folder.layout() can be relied on.
    if (!folder.HasLayout()) folder.SaveLayout(ProbeStudy(study, route, &servers));
    if (plot) {
        const sweep::Layout& layout = folder.layout();
        plot->SetNames(ReadSignalTexts(study.library, layout.numInputs, layout.numOutputs, layout.numStates, layout.parameterNames));
    }

    // All chunks are listed, even finished ones: Make passes over recorded runs by itself, so a
    // resumed study needs no list of its own.
    std::vector<std::uint64_t> all(folder.chunks());
    for (std::uint64_t c = 0; c < all.size(); ++c) all[c] = c;
    PoolSettings settings;
    settings.jobs = jobsOf(o.jobs);
    settings.route = route;
    settings.servers = &servers;
    ChunkMaker maker(study, folder, fmt::format("l{}", getpid()), settings);
    // Taken before any run is made. It later gives the runs from earlier sessions for the progress
    // bar and the session's own runs for the rate in the summary.
    const std::uint64_t missing = maker.Missing();
    const auto say = [&o](const std::string& line) {
        if (!o.quiet) std::fprintf(stderr, "gsi-host: %s\n", PrintableText(line).c_str());
    };
    if (missing < runs) say(fmt::format("resuming: {} of {} runs already made (in {})", runs - missing, runs, folder.path()));

    const StopSignalScope signals;
    bool complete = true;
    if (o.slurm) {
        sweep::SlurmSettings slurm;
        slurm.partition = o.partition;
        slurm.time = o.time;
        slurm.arrayLimit = o.arrayLimit;
        // The number as given, not jobsOf: the cores of this machine say nothing about those of a
        // cluster node.
        slurm.cpusPerTask = o.jobs;
        // Both paths are made absolute because a task may start in another folder. --jobs is left
        // out, since a task reads its cores from SLURM_CPUS_PER_TASK.
        slurm.command = {SelfPath(), "sweep", Absolute(o.study), "-o", Absolute(o.output), "--quiet"};
        if (o.coldServers) slurm.command.emplace_back("--cold-servers");
        complete = sweep::RunOnSlurm(folder, slurm, say, [] {
            // The way out (ending a scheduler command, scancel) is bounded
            // on its own: the host's grace would end it halfway.
            if (PendingStopSignal() == 0) return false;
            alarm(0);
            return true;
        });
    } else {
        Counter counter(runs, runs - missing, !o.quiet);
        complete = maker.Make(all, [&counter](const sweep::RunRecord& record) { counter.Add(record); });
    }
    if (!complete) {
        // Counted again from the journals, so the message includes the runs recorded since the
        // start, also those made by Slurm tasks.
        const std::uint64_t left = maker.Missing();
        ThrowIfStopSignal(fmt::format("with {} of {} runs made; the same command again makes only the other {} (their records: {})",
                                      runs - left, runs, left, folder.path()));
    }

    std::vector<std::string> failures;
    // Begin sizes the plot's arrays, so it must come before WriteResults passes the first record
    // to Add.
    if (plot) plot->Begin(folder.layout());
    const sweep::ResultsSummary summary = sweep::WriteResults(study, folder, o.output, [&](const sweep::RunRecord& record) {
        if (plot) plot->Add(record);
        // Only the first five failures are kept for the summary, so a study that fails throughout
        // does not flood the terminal. The summary's own count still covers all of them.
        if (sweep::IsFailure(record.exitCode) && failures.size() < 5) {
            failures.push_back(fmt::format("run {}: exit {}: {}", record.run, record.exitCode, record.message));
        }
    });
    // Reached only once the results are written. The plot needs nothing more from the folder, but
    // after this the same command would make all the runs again, even if just the drawing fails.
    folder.Remove();
    if (plot) {
        try {
            // The title takes the file name alone: "/opt/models/a.so" gives "a.so: 500 runs".
            // Without a slash, npos + 1 wraps to 0 and the whole name stays.
            plot->Draw(study.library.substr(study.library.find_last_of('/') + 1) + fmt::format(": {} runs", summary.runs));
        } catch (const HostError& e) {
            // The results stand without their plot.
            throw HostError(e.code(), std::string(e.what()) + "; the results are written to " + PrintableText(o.output) + " and " +
                                          PrintableText(sweep::CsvPathFor(o.output)));
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!o.quiet) {
        // The rate divides the runs made in this session, not the whole study, by this session's
        // time; a resumed study would otherwise look too fast.
        std::string text = fmt::format("gsi-host: {} runs: {} completed, {} stopped by the model, {} failed; {:.2f} s ({:.1f} runs/s)\n",
                                       summary.runs, summary.runs - summary.failed - summary.stopped, summary.stopped,
                                       summary.failed, seconds, static_cast<double>(missing) / seconds);
        for (const std::string& line : failures) text += "  " + PrintableText(line) + "\n";
        // With 8 failures, five lines are listed above and this adds "... and 3 more failed runs".
        if (summary.failed > failures.size()) text += fmt::format("  ... and {} more failed runs\n", summary.failed - failures.size());
        text += "  results in " + PrintableText(o.output) + " and " + PrintableText(sweep::CsvPathFor(o.output)) + "\n";
        if (plot) text += "  plot in " + PrintableText(o.plot) + "\n";
        std::fputs(text.c_str(), stderr);
    }
    // Failed runs are the study's findings.
    return static_cast<int>(summary.failed > 0 ? ExitCode::kFindings : ExitCode::kOk);
}

// Turns the sweep library's errors into HostError with the matching exit code. A HostError or
// UsageError thrown inside passes through unchanged.
int RunSweepChecked(SweepOptions& o) {
    try {
        return RunSweep(o);
    } catch (const sweep::SweepError& e) {
        throw HostError(CodeOf(e), e.what());
    }
}

}  // namespace

void AddSweepCommand(CLI::App& app, int& exitCode) {
    // Shared with the callback below: the options write into this object during parsing, after
    // this function has returned. The same holds for exitCode, which the caller must keep alive
    // until then.
    auto o = std::make_shared<SweepOptions>();
    CLI::App* command = app.add_subcommand(
        "sweep", "makes the runs of a study (a JSON file), each in a process of its own, on all cores or through Slurm");
    command->add_option("STUDY", o->study,
                        "the study, a JSON file: library, inputs, stop time, what to vary, what to keep (its format: "
                        "share/doc/kvo/sweep/README.md of the installed tree, sweep/README.md of the source)")
        ->required();
    AddFile(*command, "-o,--output", o->output,
            "results: RESULTS.h5 (HDF5: the study, a table of runs, the time series) and RESULTS.csv beside it")
        ->required();
    AddInteger(*command, "--jobs", o->jobs, 1,
               "runs at a time (default: every core); with --slurm, each task's cores (sbatch --cpus-per-task)")
        ->default_str("cores");
    AddFlag(*command, "--quiet", o->quiet, "no progress bar and no summary on standard error");
    AddFlag(*command, "--cold-servers", o->coldServers,
            "a library run through the bridge gets a new server for each run, not a warm one given back by an earlier run "
            "(also GSI_BRIDGE_WARM=0)");
    AddFile(*command, "--plot", o->plot,
            "draws the spread with gnuplot into FILE.svg or FILE.png: each output's envelope, each quantity's histogram");
    AddFlag(*command, "--slurm", o->slurm, "runs the study's chunks as a Slurm job array (sbatch), follows and merges them");
    AddText(*command, "--partition", o->partition, "P", "the Slurm partition (with --slurm)");
    AddInteger(*command, "--array-limit", o->arrayLimit, 1, "array tasks running at once (with --slurm)")->default_str("");
    AddText(*command, "--time", o->time, "T", "each array task's time limit, as sbatch takes it (with --slurm)");
    AddInteger(*command, "--chunk-runs", o->chunkRuns, 1,
               "runs to a chunk: a Slurm task's share, and what a journal file holds (default: 256, or a thousandth of the study)")
        ->default_str("");
    // What an array task runs: not for people.
    AddFile(*command, "--slurm-task", o->slurmTask, "")->group("");
    command->footer(ExitCodeHelp() + "\n  sweep: 1 (findings) when runs failed, each recorded with its exit code and message");
    command->callback([o, command, &exitCode] {
        // Asks whether the option was given, not what its value is, so that even an explicitly
        // empty text is refused without --slurm.
        for (const auto* name : {"--partition", "--array-limit", "--time"}) {
            if (!o->slurm && command->count(name) > 0) throw UsageError(std::string(name) + " needs --slurm");
        }
        exitCode = RunSweepChecked(*o);
    });
}

}  // namespace kvo
