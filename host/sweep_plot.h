// The spread of a study's results through gnuplot: the envelope (least,
// mean, largest) of each chosen output over the runs' output rows; for a
// study of random draws a histogram of each quantity (fixed-width bins, each
// bar's count written over it), for one of grids and value lists alone each
// quantity against the variable of the most values, one line per value of
// the others.
#ifndef KVO_HOST_SWEEP_PLOT_H
#define KVO_HOST_SWEEP_PLOT_H

#include <memory>
#include <string>
#include <vector>

#include "journal.h"
#include "output_files.h"
#include "signal_texts.h"
#include "study.h"

namespace kvo {

class SweepPlot {
public:
    // Opens the image target (a target that cannot be written fails before
    // the runs). Throws HostError(kUsage, kOutput).
    SweepPlot(const sweep::Study& study, const std::string& imageFile);
    ~SweepPlot();
    SweepPlot(const SweepPlot&) = delete;
    SweepPlot& operator=(const SweepPlot&) = delete;
    SweepPlot(SweepPlot&&) = delete;
    SweepPlot& operator=(SweepPlot&&) = delete;

    // The description file's names and units for the panels (read before the runs).
    void SetNames(SignalTexts names);
    void Begin(const sweep::Layout& layout);
    // Takes one run (in run order).
    void Add(const sweep::RunRecord& record);
    // Draws and commits the image; gnuplot missing is a HostError(kOutput)
    // here, after the results are written.
    void Draw(const std::string& title);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kvo

#endif  // KVO_HOST_SWEEP_PLOT_H
