// Plots of simulation results through gnuplot.
#ifndef KVO_HOST_PLOT_H
#define KVO_HOST_PLOT_H

#include <string>
#include <vector>

namespace kvo {

struct PlotLayout {
    int numInputs = 0;
    int numStates = 0;
    int numOutputs = 0;
    std::string title;
    // Range of each input over the run: inputs that stay at zero are left
    // out, and small ones move to the right-hand axis beside large ones.
    std::vector<double> inputMin, inputMax;
};

// True for the image kinds the plot supports (.svg, .png).
bool IsPlotFileName(const std::string& file);
// Draws the outputs and the inputs of a results CSV (columns time, event,
// inputs, states, outputs) over time. Throws HostError (output) when
// gnuplot is missing or fails.
void PlotResults(const std::string& csvFile, const std::string& imageFile, const PlotLayout& layout);

}  // namespace kvo

#endif  // KVO_HOST_PLOT_H
