/*
 * Collects the records of a sweep one at a time and draws them with gnuplot as one image of
 * several panels. Begin sizes the shared State and picks the kind of panel, Add folds in each run,
 * and Draw writes data files into a private folder and builds the script; they must be called in
 * that order, with the signal names set before Draw. Time series shrink to least, sum, count and
 * largest per output row, so they need no memory per run. Quantities become lines over one
 * variable when the study has no random variable, and histograms otherwise.
 */
#include "sweep_plot.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "host_error.h"
#include "plot.h"
#include "quantities.h"
#include "results_file.h"
#include "text_format.h"

namespace kvo {
namespace {

constexpr int kBins = 20;
// The lines of a grid panel, told apart on screen and paper.
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

// One point of a grid study: the value of the variable along the x axis
// and the run's quantities.
struct GridPoint {
    double x = 0.0;
    std::vector<double> quantities;
};

// The bins of a histogram over [low, high]: kBins of one width, the last
// closed on the right; one bin around the value when all runs agree.
struct Bins {
    double low = 0.0, width = 1.0;
    std::vector<long> counts;
};
Bins MakeBins(double low, double high) {
    Bins b;
    if (high > low) {
        b.low = low;
        b.width = (high - low) / kBins;
        b.counts.assign(kBins, 0);
    } else {
        b.width = low != 0.0 ? std::abs(low) * 0.02 : 1.0;
        b.low = low - b.width / 2.0;
        b.counts.assign(1, 0);
    }
    return b;
}
void Count(Bins& b, double v) {
    const auto last = static_cast<long>(b.counts.size()) - 1;
    // The largest value falls just past the end: over 0 to 10 in bins of 0.5, the value 10 gives
    // index 20, which the clamp puts into the last bin, 19. Rounding at either edge is caught the
    // same way.
    const long at = std::clamp(static_cast<long>(std::floor((v - b.low) / b.width)), 0L, last);
    ++b.counts[static_cast<std::size_t>(at)];
}

// "amplitude=0.5, sine=10": the values of the variables other than the x axis's.
std::string LineLabel(const sweep::Study& study, std::size_t xVariable, const std::vector<double>& values) {
    // The label is also the key that gathers a line's points in State::lines, so numbers are
    // written exactly: rounding could merge two lines. With one variable it is empty, and Draw
    // names the line after the quantity.
    std::vector<std::string> parts;
    for (std::size_t v = 0; v < study.vary.size(); ++v) {
        if (v != xVariable) parts.push_back(study.vary[v].name + "=" + ExactNumber(values[v]));
    }
    return Join(parts, ", ");
}

}  // namespace

struct SweepPlot::State {
    // Held by reference: the study must outlive the plot.
    const sweep::Study& study;
    std::string imageFile;
    PrivateDirectory folder;
    OutputTarget image;
    sweep::Layout layout;
    std::vector<int> outputs;
    std::vector<std::string> quantities;
    SignalTexts names;
    // Per output row k of a run: the time and, per chosen output, least, sum, count, largest.
    std::vector<double> times;
    // Indexed by chosen output first, then by row: low[j][k]. The inner vectors grow in Add, as
    // the number of rows is not known beforehand.
    std::vector<std::vector<double>> low, high, sum;
    std::vector<std::vector<long>> count;
    // Histograms: one file of values per quantity, with their range and count.
    std::vector<std::ofstream> values;
    std::vector<long> finite;
    std::vector<double> least, largest;
    // A study of grids and value lists alone: each quantity against the
    // variable of the most values, one line per value of the others.
    bool grid = false;
    std::size_t xVariable = 0;
    // Sorted by label, so a line keeps its place, and with it its colour, in each quantity's
    // panel.
    std::map<std::string, std::vector<GridPoint>> lines;

    State(const sweep::Study& s, const std::string& file) : study(s), imageFile(file), image(file, "the plot") {}
};

SweepPlot::SweepPlot(const sweep::Study& study, const std::string& imageFile) {
    if (!IsPlotFileName(imageFile)) throw UsageError("--plot: '" + PrintableText(imageFile) + "' must end in .svg or .png");
    state_ = std::make_unique<State>(study, imageFile);
}

SweepPlot::~SweepPlot() = default;

void SweepPlot::SetNames(SignalTexts names) { state_->names = std::move(names); }

void SweepPlot::Begin(const sweep::Layout& layout) {
    State& s = *state_;
    s.layout = layout;
    // Without kept series this stays empty, which leaves out the envelopes both in Add and in
    // Draw.
    s.outputs = s.study.keepSeries ? sweep::QuantityOutputs(s.study, layout.numOutputs) : std::vector<int>{};
    s.quantities = sweep::QuantityColumns(s.study, layout.numOutputs);
    s.low.resize(s.outputs.size());
    s.high.resize(s.outputs.size());
    s.sum.resize(s.outputs.size());
    s.count.resize(s.outputs.size());
    const auto& vary = s.study.vary;
    // A study that varies nothing also gets histograms, since it has no variable for the x axis.
    s.grid = !vary.empty() && std::none_of(vary.begin(), vary.end(), [](const sweep::Variable& v) { return v.Random(); });
    if (s.grid) {
        for (std::size_t v = 0; v < vary.size(); ++v) {
            // Strictly greater, so the first variable wins a tie: with 3, 5 and 5 values, the x
            // axis takes the second.
            if (vary[v].values.size() > vary[s.xVariable].values.size()) s.xVariable = v;
        }
    } else {
        // Values go to a file per quantity because the bins need the full range, known only after
        // the last run. Keeping them on disk saves memory in a large study.
        for (std::size_t k = 0; k < s.quantities.size(); ++k) s.values.emplace_back(s.folder.File(fmt::format("q{}.dat", k)));
    }
    s.finite.assign(s.quantities.size(), 0);
    // Starting from the infinities, the first finite value replaces both ends of the range.
    s.least.assign(s.quantities.size(), std::numeric_limits<double>::infinity());
    s.largest.assign(s.quantities.size(), -std::numeric_limits<double>::infinity());
}

void SweepPlot::Add(const sweep::RunRecord& record) {
    State& s = *state_;
    if (sweep::IsFailure(record.exitCode)) return;
    if (s.grid) {
        // The record holds only the run's number; the study gives back the values that belong to
        // it, in the order of its variables.
        const std::vector<double> values = s.study.Values(record.run);
        GridPoint point{values[s.xVariable], record.quantities};
        // A record may hold fewer quantities than there are columns. Padding lets Draw index each
        // column, and it drops the NaN when writing the points.
        point.quantities.resize(s.quantities.size(), std::numeric_limits<double>::quiet_NaN());
        s.lines[LineLabel(s.study, s.xVariable, values)].push_back(point);
    }
    for (std::size_t k = 0; k < s.quantities.size() && k < record.quantities.size(); ++k) {
        const double v = record.quantities[k];
        // One infinite value would stretch the range until no bin had a usable width.
        if (!std::isfinite(v)) continue;
        if (!s.grid) s.values[k] << fmt::format("{}\n", v);
        ++s.finite[k];
        s.least[k] = std::min(s.least[k], v);
        s.largest[k] = std::max(s.largest[k], v);
    }
    const sweep::Series& series = record.series;
    if (s.outputs.empty() || series.values.empty()) return;
    const auto cols = static_cast<std::size_t>(series.Columns());
    std::size_t k = 0;
    for (std::size_t r = 0; r < series.Rows(); ++r) {
        const double* row = series.values.data() + r * cols;
        if (row[1] != 0.0) continue;  // events fall at different times in different runs
        // k counts the rows that are not events and stands for the same time in each run. The
        // first run to get this far sets the time; a run that ended earlier adds nothing to the
        // later rows, so their mean covers fewer runs.
        if (k == s.times.size()) {
            s.times.push_back(row[0]);
            for (std::size_t j = 0; j < s.outputs.size(); ++j) {
                s.low[j].push_back(std::numeric_limits<double>::infinity());
                s.high[j].push_back(-std::numeric_limits<double>::infinity());
                s.sum[j].push_back(0.0);
                s.count[j].push_back(0);
            }
        }
        for (std::size_t j = 0; j < s.outputs.size(); ++j) {
            // A row holds the time, the event mark, the inputs, the states and then the outputs.
            // With 3 inputs and 4 states, output 1 is in column 2 + 3 + 4 + 1 = 10.
            const double v = row[2 + series.numInputs + series.numStates + s.outputs[j]];
            if (!std::isfinite(v)) continue;
            s.low[j][k] = std::min(s.low[j][k], v);
            s.high[j][k] = std::max(s.high[j][k], v);
            s.sum[j][k] += v;
            ++s.count[j][k];
        }
        ++k;
    }
}

void SweepPlot::Draw(const std::string& title) {
    State& s = *state_;
    RequireGnuplot(s.imageFile);
    // Closing writes out what is still buffered; the histograms below read these files back and
    // could otherwise miss the last values.
    for (auto& file : s.values) file.close();
    // A key beside its panel, never over its curves or bars; the envelope's
    // title says what band and line are.
    std::string body = "set termoption noenhanced\nset grid\nunset key\n";
    std::vector<std::string> panels;
    for (std::size_t j = 0; j < s.outputs.size(); ++j) {
        const std::string name = fmt::format("envelope{}.dat", j);
        std::ofstream out(s.folder.File(name));
        for (std::size_t k = 0; k < s.times.size(); ++k) {
            // No run had a finite value here. Skipping the row also avoids a division by zero in
            // the mean.
            if (s.count[j][k] == 0) continue;
            // Columns for the plot command below: time, least, mean, largest. The band fills
            // between 2 and 4, the line follows 3.
            out << fmt::format("{} {} {} {}\n", s.times[k], s.low[j][k], s.sum[j][k] / static_cast<double>(s.count[j][k]), s.high[j][k]);
        }
        const std::string label = s.names.Label('y', s.outputs[j]);
        panels.push_back(fmt::format(
            "set title {}\nset xlabel 'time [s]'\nset ylabel {}\nset style fill transparent solid 0.3 noborder\nset xtics autofreq\n"
            "plot '{}' using 1:2:4 with filledcurves lc rgb '#1f77b4', '' using 1:3 with lines lw 2 lc rgb '#d62728'\n",
            GnuplotText(label + " over the runs: least to largest (band), mean (line)"), GnuplotText(label), name));
    }
    for (std::size_t k = 0; k < s.quantities.size(); ++k) {
        if (s.finite[k] == 0) continue;
        if (s.grid) {
            // Each line's points in the order of the x variable.
            std::string plot = "plot ";
            std::size_t line = 0;
            for (auto& [label, points] : s.lines) {
                // Runs are not bound to arrive in the order of x, and gnuplot joins points as they
                // stand in the file, so an unsorted line would run back and forth.
                std::sort(points.begin(), points.end(), [](const GridPoint& a, const GridPoint& b) { return a.x < b.x; });
                const std::string name = fmt::format("grid{}_{}.dat", k, line);
                std::ofstream out(s.folder.File(name));
                for (const GridPoint& p : points) {
                    if (std::isfinite(p.quantities[k])) out << fmt::format("{} {}\n", p.x, p.quantities[k]);
                }
                // After ten lines the colours start again from the first.
                plot += fmt::format("{}'{}' using 1:2 with linespoints lw 2 pt 7 lc rgb '{}' title {}", line == 0 ? "" : ", ", name,
                                    kColours[line % std::size(kColours)], GnuplotText(label.empty() ? s.quantities[k] : label));
                ++line;
            }
            panels.push_back(fmt::format("set title {}\nset xlabel {}\nset ylabel {}\nset xtics autofreq\nset key outside right top vertical\n{}\nunset key\n",
                                         GnuplotText(s.quantities[k] + " against " + s.study.vary[s.xVariable].name),
                                         GnuplotText(s.study.vary[s.xVariable].name), GnuplotText(s.quantities[k]), plot));
            continue;
        }
        Bins bins = MakeBins(s.least[k], s.largest[k]);
        {
            std::ifstream in(s.folder.File(fmt::format("q{}.dat", k)));
            for (double v = 0.0; in >> v;) Count(bins, v);
        }
        const std::string name = fmt::format("hist{}.dat", k);
        {
            std::ofstream out(s.folder.File(name));
            for (std::size_t b = 0; b < bins.counts.size(); ++b) {
                // gnuplot centres a box on its x value, so the middle of the bin is written: 0.25
                // for the first bin of 0.5 from 0.
                out << fmt::format("{} {}\n", bins.low + (static_cast<double>(b) + 0.5) * bins.width, bins.counts[b]);
            }
        }
        // Every bar of one width, its count written over it.
        panels.push_back(fmt::format(
            "set title {}\nset xlabel {}\nset ylabel 'runs'\nset style fill solid 0.5\nset boxwidth {} absolute\n"
            "set xtics autofreq\nset format x '%.6g'\nset yrange [0:*]\nset offsets 0, 0, graph 0.12, 0\n"
            "plot '{}' using 1:2 with boxes lc rgb '#1f77b4' notitle, '' using 1:($2 > 0 ? $2 : NaN):(sprintf('%d', $2)) "
            "with labels offset 0,0.7 notitle\nset yrange [*:*]\nset offsets 0, 0, 0, 0\nset format x '%g'\n",
            GnuplotText(bins.counts.size() == 1 ? fmt::format("{}: all {} runs at {:.6g}", s.quantities[k], s.finite[k], s.least[k])
                                                : fmt::format("{}: {} runs in {} bins of {:.3g}", s.quantities[k], s.finite[k], kBins, bins.width)),
            GnuplotText(s.quantities[k]), ExactNumber(bins.width), name));
    }
    if (panels.empty()) throw HostError(ExitCode::kOutput, "cannot draw " + PrintableText(s.imageFile) + ": no run has a value to show");
    // A single panel fills the image; more go in two columns, with the rows rounded up: 5 panels
    // take 3 rows.
    const std::size_t columns = panels.size() == 1 ? 1 : 2;
    body += fmt::format("set multiplot layout {},{} title {}\n", (panels.size() + columns - 1) / columns, columns, GnuplotText(title));
    // gnuplot settings carry over from one panel to the next. That is why a panel puts back what
    // would disturb others, such as the histogram's y range, offsets and number format, or the
    // grid's key.
    for (const std::string& panel : panels) body += panel;
    body += "unset multiplot\n";
    DrawScript(s.folder, body, s.imageFile, s.image);
}

}  // namespace kvo
