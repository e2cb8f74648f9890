// The importer's inputs (a table in the cross-check's CSV form) and its
// results (a row per output time and event), written as CSV.
#ifndef KVO_TESTS_FMU_IMPORTER_RECORDER_H
#define KVO_TESTS_FMU_IMPORTER_RECORDER_H

#include <string>
#include <vector>

namespace kvo::importer {

// "time","u1",...: linear between rows; two rows at one time are a jump.
class InputTable {
public:
    InputTable() = default;
    // Throws std::runtime_error for a file that is not such a table.
    static InputTable Read(const std::string& path);
    const std::vector<std::string>& names() const { return names_; }
    // The values at t; at a jump, the value before it with leftLimit.
    std::vector<double> Values(double t, bool leftLimit) const;
    // The times of the rows, where the signals may jump or kink.
    const std::vector<double>& times() const { return times_; }

private:
    std::vector<std::string> names_;
    std::vector<double> times_;
    std::vector<std::vector<double>> rows_;
};

struct ResultRow {
    double t = 0.0;
    bool event = false;
    std::vector<double> values;
};

struct Results {
    std::vector<std::string> names;  // the recorded variables
    std::vector<ResultRow> rows;
    bool terminated = false;         // the FMU asked to stop
    double endTime = 0.0;

    // time,event,<names>; numbers in their shortest exact form.
    std::string Csv() const;
};

}  // namespace kvo::importer

#endif  // KVO_TESTS_FMU_IMPORTER_RECORDER_H
