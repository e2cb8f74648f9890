// Plots of simulation results through gnuplot.
//
// gnuplot runs in the private folder that holds the results' copy: its script
// names only the files there ('results.csv', 'plot.png'), never a path or a
// text from outside unescaped, and its standard output goes nowhere. The
// image is checked to be complete and then written to its target like the
// results (output_files.h).
#ifndef KVO_HOST_PLOT_H
#define KVO_HOST_PLOT_H

#include <string>
#include <vector>

#include "output_files.h"
#include "signal_texts.h"

namespace kvo {

struct PlotLayout {
    int numInputs = 0;
    int numStates = 0;
    int numOutputs = 0;
    std::string title;
    // Range of each input over the run: inputs that stay at zero are left
    // out, and small ones move to the right-hand axis beside large ones.
    std::vector<double> inputMin, inputMax;
    // Names and units of the description file beside the library, if any.
    const SignalTexts* names = nullptr;
};

// True for the image kinds the plot supports (.svg, .png).
bool IsPlotFileName(const std::string& file);
// Throws HostError(kOutput) when gnuplot is not installed: checked before a
// run, so that a missing gnuplot does not cost the run.
void RequireGnuplot(const std::string& imageFile);
// Draws the outputs and the inputs of the results CSV folder/csvName
// (columns time, event, inputs, states, outputs) over time into target, the
// image file opened for imageFile, and commits it. Throws HostError(kOutput)
// when gnuplot fails or the image cannot be written.
void PlotResults(const PrivateDirectory& folder, const std::string& csvName, const std::string& imageFile,
                 OutputTarget& target, const PlotLayout& layout);

// A gnuplot string literal of any text: quotes doubled, control characters
// and backquotes written as \xNN.
std::string GnuplotText(const std::string& text);
// Runs the gnuplot commands in body in folder, drawing into the image kind
// imageFile names (the terminal and output are set before body), checks
// the image and commits it to target. Throws HostError(kOutput).
void DrawScript(const PrivateDirectory& folder, const std::string& body, const std::string& imageFile, OutputTarget& target);

}  // namespace kvo

#endif  // KVO_HOST_PLOT_H
