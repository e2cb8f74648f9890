// A study: one library, its inputs and stop time, the quantities varied
// across its runs and what is kept of each run. Read from JSON; every run's
// values follow from the study alone (run index and seed), so any process
// can make any run, in any order, and get the same values.
#ifndef KVO_SWEEP_STUDY_H
#define KVO_SWEEP_STUDY_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kvo::sweep {

// A study that cannot be read or makes no sense (exit 2), or a results file
// or work folder that cannot be written (exit 6).
class SweepError : public std::runtime_error {
public:
    enum class Kind { kStudy, kOutput, kScheduler };
    SweepError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};
inline SweepError StudyError(const std::string& message) { return SweepError(SweepError::Kind::kStudy, message); }
inline SweepError OutputError(const std::string& message) { return SweepError(SweepError::Kind::kOutput, message); }

enum class VaryKind { kValues, kGrid, kUniform, kNormal, kLogNormal };
enum class Sampling { kRandom, kLatinHypercube };

struct Variable {
    std::string name;
    VaryKind kind = VaryKind::kGrid;
    std::vector<double> values;  // kValues, kGrid
    double a = 0.0, b = 0.0;     // uniform [low, high]; normal [mean, sd]; lognormal [mu, sigma] of the log
    bool placeholder = false;    // used as ${name} in an input, not a parameter
    bool Random() const { return kind == VaryKind::kUniform || kind == VaryKind::kNormal || kind == VaryKind::kLogNormal; }
};

enum class QuantityKind { kFinal, kMin, kMax, kOvershoot, kSettling };
struct Quantity {
    QuantityKind kind = QuantityKind::kFinal;
    double band = 0.02;  // kSettling: a share of the step |final - initial|
    std::string Name() const;  // "final", "settling"
};

struct Study {
    std::string library;  // resolved against the study file's folder
    double stopTime = 0.0;
    double interval = 0.0;  // 0: the host's default
    double rtol = 1e-6, atol = 1e-10;
    long maxSteps = 100000;
    double timeout = 60.0;  // seconds one run may take
    bool isolate = false;
    std::vector<std::pair<std::string, std::string>> inputs;  // index as written, signal (may hold ${name})
    std::vector<std::pair<std::string, double>> params;      // fixed overrides
    std::vector<Variable> vary;
    std::uint64_t samples = 0;  // random draws per point of the grid
    std::uint64_t seed = 0;
    Sampling sampling = Sampling::kRandom;
    bool keepSeries = false;
    bool keepStopTime = false;
    std::vector<Quantity> quantities;
    std::vector<int> outputs;  // output indices the quantities are taken of; empty: all
    std::string canonical;     // the study as JSON, as stored with the results

    // Number of runs: the grid's points times the length of the value
    // lists times the random draws.
    std::uint64_t Runs() const;
    // The value of every variable (in vary's order) in run `run`.
    std::vector<double> Values(std::uint64_t run) const;
    // The run's --input and --param arguments, with its values filled in.
    std::vector<std::string> Inputs(const std::vector<double>& values) const;
    std::vector<std::string> Params(const std::vector<double>& values) const;
};

// Reads and checks a study file; throws SweepError(kStudy) naming the key.
Study LoadStudy(const std::string& path);
// The same from text (baseDir resolves a relative library path).
Study ParseStudy(const std::string& text, const std::string& baseDir);

}  // namespace kvo::sweep

#endif  // KVO_SWEEP_STUDY_H
