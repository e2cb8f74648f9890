// The spread of a study's results through gnuplot: the envelope (least,
// mean, largest) of each chosen output over the runs' output rows, and a
// histogram of each quantity.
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
    // Opens the image target and checks gnuplot first: a plot that cannot be
    // made fails before the runs. Throws HostError(kOutput).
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
    // Draws and commits the image.
    void Draw(const std::string& title);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kvo

#endif  // KVO_HOST_SWEEP_PLOT_H
