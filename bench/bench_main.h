// The one main() of the Google Benchmark programs (bench_main.cpp): it reads
// the command line, registers the program's benchmarks, runs them with the
// console reporter and prints the program's table of medians after the run.
// Each program defines BenchProgram() and nothing else at the top level.
#ifndef KVO_BENCH_BENCH_MAIN_H
#define KVO_BENCH_BENCH_MAIN_H

#include <map>
#include <string>

namespace kvo::bench {

// The median of each benchmark's repetitions, by benchmark name, as reported.
class Medians {
public:
    // Real time per iteration in nanoseconds; 0 for a benchmark that did not run.
    [[nodiscard]] double Time(const std::string& name) const;
    // A user counter of the median; 0 if there is none.
    [[nodiscard]] double Counter(const std::string& name, const std::string& counter) const;

    void Set(const std::string& name, double time, std::map<std::string, double> counters);

private:
    std::map<std::string, double> times_;
    std::map<std::string, std::map<std::string, double>> counters_;
};

struct Program {
    // Repetitions run in random order, so that a change in the machine's load
    // falls on every benchmark alike (an explicit
    // --benchmark_enable_random_interleaving on the command line wins).
    bool interleave = false;
    // Registers the benchmarks; false (the reason printed) stops before any run.
    bool (*registerAll)() = nullptr;
    // Prints the program's table once all have run; may be null.
    void (*summary)(const Medians& medians) = nullptr;
};

// Defined by each benchmark program.
Program BenchProgram();

}  // namespace kvo::bench

#endif  // KVO_BENCH_BENCH_MAIN_H
