/*
 * Runs one benchmark program from command line to exit code, steered by the Program that
 * BenchProgram() returns. If that has a summary, a console reporter copies each benchmark's median
 * into a Medians as results arrive and passes it to the summary at the end. Looking up an absent
 * name gives 0, so a filtered run still gets its table.
 */
#include "bench_main.h"

#include <cstdio>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace kvo::bench {

double Medians::Time(const std::string& name) const {
    const auto it = times_.find(name);
    return it != times_.end() ? it->second : 0.0;
}

double Medians::Counter(const std::string& name, const std::string& counter) const {
    const auto it = counters_.find(name);
    if (it == counters_.end()) return 0.0;
    const auto value = it->second.find(counter);
    return value != it->second.end() ? value->second : 0.0;
}

void Medians::Set(const std::string& name, double time, std::map<std::string, double> counters) {
    times_[name] = time;
    counters_[name] = std::move(counters);
}

namespace {

// Prints as the console reporter does, keeps the medians, and prints the
// program's table at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    explicit MedianReporter(void (*summary)(const Medians&)) : summary_(summary) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Single repetitions, means and deviations are skipped, so a benchmark run without
            // repetitions leaves no entry.
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" || run.error_occurred) continue;
            std::map<std::string, double> counters;
            for (const auto& [counter, value] : run.counters) counters[counter] = value.value;
            // Keyed by the registered name without its suffixes: a run shown as
            // limit/min_time:0.100/repeats:9 is stored as limit, the name the summary looks up.
            medians_.Set(run.run_name.function_name, run.GetAdjustedRealTime(), std::move(counters));
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (summary_ != nullptr) summary_(medians_);
        (void)std::fflush(stdout);
    }

private:
    void (*summary_)(const Medians&);
    Medians medians_;
};

}  // namespace
}  // namespace kvo::bench

int main(int argc, char** argv) {
    const kvo::bench::Program program = kvo::bench::BenchProgram();
    std::vector<char*> args(argv, argv + argc);
    if (program.interleave) {
        static char interleave[] = "--benchmark_enable_random_interleaving=true";
        // Goes right after the program name, ahead of the user's arguments: the last occurrence of
        // a flag takes effect, so an explicit setting overrides this one.
        args.insert(args.begin() + 1, interleave);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (program.registerAll != nullptr && !program.registerAll()) return 1;
    if (program.summary != nullptr) {
        kvo::bench::MedianReporter reporter(program.summary);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();  // the reporter --benchmark_format picks
    }
    benchmark::Shutdown();
    return 0;
}
