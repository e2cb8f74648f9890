#include "sweep_plot.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "host_error.h"
#include "plot.h"
#include "quantities.h"
#include "results_file.h"
#include "text_format.h"

namespace kvo {

struct SweepPlot::State {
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
    std::vector<std::vector<double>> low, high, sum;
    std::vector<std::vector<long>> count;
    std::vector<std::ofstream> values;  // one file of values per quantity
    std::vector<long> finite;

    State(const sweep::Study& s, const std::string& file) : study(s), imageFile(file), image(file, "the plot") {}
};

SweepPlot::SweepPlot(const sweep::Study& study, const std::string& imageFile) {
    if (!IsPlotFileName(imageFile)) throw UsageError("--plot: '" + PrintableText(imageFile) + "' must end in .svg or .png");
    RequireGnuplot(imageFile);
    state_ = std::make_unique<State>(study, imageFile);
}

SweepPlot::~SweepPlot() = default;

void SweepPlot::SetNames(SignalTexts names) { state_->names = std::move(names); }

void SweepPlot::Begin(const sweep::Layout& layout) {
    State& s = *state_;
    s.layout = layout;
    s.outputs = s.study.keepSeries ? sweep::QuantityOutputs(s.study, layout.numOutputs) : std::vector<int>{};
    s.quantities = sweep::QuantityColumns(s.study, layout.numOutputs);
    s.low.resize(s.outputs.size());
    s.high.resize(s.outputs.size());
    s.sum.resize(s.outputs.size());
    s.count.resize(s.outputs.size());
    for (std::size_t k = 0; k < s.quantities.size(); ++k) s.values.emplace_back(s.folder.File(fmt::format("q{}.dat", k)));
    s.finite.assign(s.quantities.size(), 0);
}

void SweepPlot::Add(const sweep::RunRecord& record) {
    State& s = *state_;
    if (sweep::IsFailure(record.exitCode)) return;
    for (std::size_t k = 0; k < s.quantities.size() && k < record.quantities.size(); ++k) {
        const double v = record.quantities[k];
        if (!std::isfinite(v)) continue;
        s.values[k] << fmt::format("{}\n", v);
        ++s.finite[k];
    }
    const sweep::Series& series = record.series;
    if (s.outputs.empty() || series.values.empty()) return;
    const auto cols = static_cast<std::size_t>(series.Columns());
    std::size_t k = 0;
    for (std::size_t r = 0; r < series.Rows(); ++r) {
        const double* row = series.values.data() + r * cols;
        if (row[1] != 0.0) continue;  // events fall at different times in different runs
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
    for (auto& file : s.values) file.close();
    std::string body = "set termoption noenhanced\nset grid\nset key top right\n";
    std::vector<std::string> panels;
    for (std::size_t j = 0; j < s.outputs.size(); ++j) {
        const std::string name = fmt::format("envelope{}.dat", j);
        std::ofstream out(s.folder.File(name));
        for (std::size_t k = 0; k < s.times.size(); ++k) {
            if (s.count[j][k] == 0) continue;
            out << fmt::format("{} {} {} {}\n", s.times[k], s.low[j][k], s.sum[j][k] / static_cast<double>(s.count[j][k]), s.high[j][k]);
        }
        const std::string label = s.names.Label('y', s.outputs[j]);
        panels.push_back(fmt::format(
            "set title {}\nset xlabel 'time [s]'\nset ylabel {}\nset style fill transparent solid 0.3 noborder\n"
            "plot '{}' using 1:2:4 with filledcurves title 'least to largest', '' using 1:3 with lines lw 2 title 'mean'\n",
            GnuplotText(label + " over the runs"), GnuplotText(label), name));
    }
    for (std::size_t k = 0; k < s.quantities.size(); ++k) {
        if (s.finite[k] == 0) continue;
        panels.push_back(fmt::format(
            "set title {}\nset xlabel {}\nset ylabel 'runs'\nset style fill solid 0.5\n"
            "stats 'q{}.dat' using 1 nooutput\nw = (STATS_max > STATS_min) ? (STATS_max - STATS_min) / 20 : 1\n"
            "plot 'q{}.dat' using (w * floor(($1 - STATS_min) / w) + STATS_min + w / 2):(1) smooth frequency with boxes notitle\n",
            GnuplotText(s.quantities[k]), GnuplotText(s.quantities[k]), k, k));
    }
    if (panels.empty()) throw HostError(ExitCode::kOutput, "cannot draw " + PrintableText(s.imageFile) + ": no run has a value to show");
    const std::size_t columns = panels.size() == 1 ? 1 : 2;
    body += fmt::format("set multiplot layout {},{} title {}\n", (panels.size() + columns - 1) / columns, columns, GnuplotText(title));
    for (const std::string& panel : panels) body += panel;
    body += "unset multiplot\n";
    DrawScript(s.folder, body, s.imageFile, s.image);
}

}  // namespace kvo
