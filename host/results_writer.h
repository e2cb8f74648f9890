// The results of a run: one CSV row per output time and event, written whole.
//
// Rows collect in one buffer and go out whole, to every target, when the
// buffer is full, at Finish, and from the crash and signal handlers
// (run_guard.h): a file never ends in half a row.
#ifndef KVO_HOST_RESULTS_WRITER_H
#define KVO_HOST_RESULTS_WRITER_H

#include <functional>
#include <string>
#include <vector>

#include "signal_texts.h"

#include "output_files.h"
#include "row_kind.h"

namespace kvo {

// The event column of the results is RowKind (row_kind.h): 0 an output row,
// 1 a discrete event, 2 a discrete event at which the library asked for a restart.

class ResultsWriter {
public:
    // Writes to each target (not owned; they outlive the writer).
    explicit ResultsWriter(std::vector<OutputTarget*> targets);
    ~ResultsWriter();
    ResultsWriter(const ResultsWriter&) = delete;
    ResultsWriter& operator=(const ResultsWriter&) = delete;
    ResultsWriter(ResultsWriter&&) = delete;
    ResultsWriter& operator=(ResultsWriter&&) = delete;

    // The column names: u0.., x0.., y0.., or those of a description file beside the library.
    void Header(int nu, int nx, int ny, const SignalTexts* names = nullptr);
    void Row(double t, RowKind kind, const std::vector<double>& u, const std::vector<double>& x,
             const std::vector<double>& y);
    // Also appends every row to rows as numbers (time, event, u, x, y); a
    // writer without targets then only keeps them.
    void KeepRows(std::vector<double>* rows) { kept_ = rows; }
    // Called with each row's time and outputs as it comes, before it is
    // written: a reader of the run's rows that may end the run by throwing.
    void Observe(std::function<void(double t, const std::vector<double>& y)> observer) { observer_ = std::move(observer); }
    // Writes out every row held; throws HostError(kOutput) naming the target.
    void Flush();
    long rows() const { return rows_; }
    double lastTime() const { return lastTime_; }

private:
    void Append(const std::string& text);
    static void WriteFromHandler(void* self) noexcept;

    std::vector<OutputTarget*> targets_;
    std::vector<double>* kept_ = nullptr;
    std::function<void(double, const std::vector<double>&)> observer_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;  // always at the end of a whole row
    std::string line_;
    long rows_ = 0;
    double lastTime_ = 0.0;
};

}  // namespace kvo

#endif  // KVO_HOST_RESULTS_WRITER_H
