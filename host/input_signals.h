// The host's input signals: per input index a constant, step, ramp, sine or
// a column of a CSV table.
#ifndef KVO_HOST_INPUT_SIGNALS_H
#define KVO_HOST_INPUT_SIGNALS_H

#include <memory>
#include <string>
#include <vector>

namespace kvo {

struct TableColumn {
    std::shared_ptr<const std::vector<double>> times;
    std::vector<double> values;
    bool hold = false;  // zero-order hold instead of linear interpolation
};

struct Waveform {
    enum class Kind { kConstant, kStep, kRamp, kSine, kTable };
    Kind kind = Kind::kConstant;
    double a = 0.0, b = 0.0, c = 0.0, d = 0.0;  // parameters, by kind
    TableColumn table;
    std::string source;                         // as given, for messages

    // The value at t. With leftLimit, the limit from below at a jump: the
    // integrator evaluates the inputs of a segment that ends at a jump
    // without the value that follows it.
    double Value(double t, bool leftLimit) const;
    // Times where the signal jumps or kinks; the integrator restarts there.
    void AddBreakpoints(std::vector<double>& out) const;
};

// "const:V" or "V", "step:T[:FROM:TO]", "ramp:T0:T1:FROM:TO",
// "sine:AMPLITUDE:FREQUENCY_HZ[:PHASE_DEG[:OFFSET]]".
Waveform ParseWaveform(const std::string& text, const std::string& what);

class InputSet {
public:
    explicit InputSet(int count) : signals_(static_cast<std::size_t>(count)) {}

    // "--input I=SIGNAL"; checks I against the library's input count.
    void AddSignal(const std::string& assignment);
    // A CSV table: header "time,u<I>[:hold],...", rows of numbers.
    void AddTable(const std::string& file);

    int count() const { return static_cast<int>(signals_.size()); }
    void Values(double t, bool leftLimit, double* u) const;
    // Sorted, without duplicates.
    std::vector<double> Breakpoints() const;
    // One line per given signal: "u1 = step:0.01:0:1".
    std::vector<std::string> Describe() const;

private:
    void CheckIndex(long index, const std::string& origin) const;
    void Set(long index, Waveform waveform, const std::string& origin);

    std::vector<std::unique_ptr<Waveform>> signals_;
};

}  // namespace kvo

#endif  // KVO_HOST_INPUT_SIGNALS_H
