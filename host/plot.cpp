#include "plot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <string>

#include "host_error.h"
#include "run_guard.h"
#include "output.h"
#include "text_format.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

// The length is compared first, because the subtraction would wrap around for a text shorter than
// the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A gnuplot string literal: single quotes, with embedded quotes doubled;
// control characters (a newline would end the command) and backquotes
// (command substitution) are written as \xNN text.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : PrintableText(text)) {
        if (c == '\'') out += "''";
        else if (c == '`') out += "\\x60";
        else out += c;
    }
    return out + "'";
}

// Searches the PATH entries in order, with an empty entry meaning the current folder. For "/bin:"
// the first pass covers /bin and sets start to 5, which equals the length, so a second pass still
// handles the empty entry after the colon.
bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // find returns npos for the last entry, which min turns into the end of the string.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(end > start ? dirs.substr(start, end - start) : ".") / program;
        std::error_code ec;
        // Folders can have the execute bit too, so access alone would not be enough.
        if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// One curve: its CSV column, its label and its colour (gnuplot's line type).
struct Curve {
    int column;
    std::string label;
    int colour;
};
// One panel of the plot: one y axis, its label naming what it shows.
struct Panel {
    std::string axis;
    std::vector<Curve> curves;
    std::string title;
};

// Only the bottom panel shows times. The empty format removes the tick labels from a panel above
// it but keeps the grid.
std::string XAxis(bool lastPanel) {
    return lastPanel ? "set xlabel 'time [s]'\nset format x '%g'\n" : "unset xlabel\nset format x ''\n";
}

// A signal's legend: the description file's name and unit where there is one, else u0, y0.
std::string Legend(const PlotLayout& layout, char kind, int i) {
    return layout.names != nullptr ? layout.names->Label(kind, i) : SignalLabel(kind, i);
}

// "output: y0" or "inputs: u1, u3": the axis names every curve it carries.
std::string AxisLabel(const char* one, const char* many, const std::vector<Curve>& curves) {
    std::vector<std::string> labels(curves.size());
    std::transform(curves.begin(), curves.end(), labels.begin(), [](const Curve& c) { return c.label; });
    return std::string(curves.size() == 1 ? one : many) + ": " + Join(labels, ", ");
}

// Ten colours told apart on screen and paper; a signal's colour is its
// place among all the signals, so no two curves of a plot share one.
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

std::string PanelScript(const std::string& csv, const Panel& panel, bool firstPanel, bool lastPanel) {
    std::string script = "set ylabel " + Quoted(panel.axis) + "\nset ytics mirror\n" + XAxis(lastPanel);
    script += "set title " + Quoted(panel.title) + "\nplot ";
    for (std::size_t k = 0; k < panel.curves.size(); ++k) {
        const Curve& c = panel.curves[k];
        script += std::string(k == 0 ? "" : ", ") + (firstPanel && k == 0 ? Quoted(csv) : std::string("''")) + " using 1:" +
                  std::to_string(c.column) + " with lines lw 2 lc rgb '" +
                  kColours[static_cast<std::size_t>(c.colour) % std::size(kColours)] + "' title " + Quoted(c.label);
    }
    return script + "\nunset title\n";
}

// The panels: the outputs on one axis, then the inputs on one axis, or on
// two stacked panels when some are under a fifth of the largest (a flat line
// on the large one's axis). Each panel has an axis of its own, so no two
// scales have to share a zero; every signal has a colour of its own.
std::vector<Panel> Panels(const PlotLayout& layout) {
    const int firstInput = 3;
    const int firstOutput = firstInput + layout.numInputs + layout.numStates;
    std::vector<Panel> panels;
    if (layout.numOutputs > 0) {
        Panel outputs;
        for (int j = 0; j < layout.numOutputs; ++j) outputs.curves.push_back({firstOutput + j, Legend(layout, 'y', j), j});
        outputs.axis = AxisLabel("output", "outputs", outputs.curves);
        panels.push_back(outputs);
    }
    const auto n = static_cast<std::size_t>(layout.numInputs);
    std::vector<double> span(n, 0.0);
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double lo = i < layout.inputMin.size() ? layout.inputMin[i] : 0.0;
        const double hi = i < layout.inputMax.size() ? layout.inputMax[i] : 0.0;
        span[i] = std::max(std::abs(lo), std::abs(hi));
        largest = std::max(largest, span[i]);
    }
    Panel large, small;
    std::vector<std::string> zeros;
    for (std::size_t i = 0; i < n; ++i) {
        const int index = static_cast<int>(i);
        const Curve curve{firstInput + index, Legend(layout, 'u', index), layout.numOutputs + index};
        if (largest == 0.0 || span[i] >= 0.2 * largest) large.curves.push_back(curve);
        else if (span[i] > 0.0) small.curves.push_back(curve);
        else zeros.push_back(curve.label);
    }
    const std::string zero = zeros.empty() ? "" : Join(zeros, ", ") + (zeros.size() == 1 ? " stays at 0" : " stay at 0");
    for (Panel* p : {&large, &small}) {
        if (p->curves.empty()) continue;
        p->axis = AxisLabel("input", "inputs", p->curves);
        p->title = p == &large ? zero : "";
        panels.push_back(*p);
    }
    return panels;
}

// The whole file, or nothing.
std::string ReadAll(const std::string& file) {
    std::string data;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened gives an empty string, which Complete rejects as an image.
    if (fd < 0) return data;
    char buffer[1 << 14];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return data;
}

// An image gnuplot finished: a PNG up to its end chunk, an SVG up to its end tag.
bool Complete(const std::string& image, bool png) {
    if (png) {
        static const char kEnd[] = "IEND\xAE\x42\x60\x82";
        // The minimum size keeps size() - 8 from wrapping around. The length of 8 is given
        // explicitly to leave out the terminating null of kEnd.
        return image.size() > 20 && image.compare(0, 4, "\x89PNG") == 0 &&
               image.compare(image.size() - 8, 8, std::string(kEnd, 8)) == 0;
    }
    return image.find("</svg>") != std::string::npos;
}

// Runs gnuplot on the script in folder, with folder as its working folder,
// its standard output on /dev/null and its messages in gnuplot.log.
int RunGnuplot(const PrivateDirectory& folder) {
    // Built before the fork and opened before chdir, so a relative folder path still leads to the
    // right place.
    const std::string log = folder.File("gnuplot.log");
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int messages = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit ends the child without running the host's exit handlers or flushing its copied
        // stdio buffers. 127 is the shell's usual status for a command that could not be run.
        if (null < 0 || messages < 0 || chdir(folder.path().c_str()) != 0) _exit(127);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(messages, STDERR_FILENO);
        // Ignored signals stay ignored across exec, so the host's settings for these two would
        // otherwise carry over to gnuplot.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        char program[] = "gnuplot";
        char defaults[] = "--default-settings";
        char script[] = "plot.gp";
        char* const argv[] = {program, defaults, script, nullptr};
        execvp(program, argv);
        // Reached only if execvp failed, as it does not return on success.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        // A signal may interrupt the wait, which is then repeated so that the child is not left
        // unreaped.
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

// The match is case-sensitive: "a.svg" passes and "a.SVG" does not.
bool IsPlotFileName(const std::string& file) { return EndsWith(file, ".svg") || EndsWith(file, ".png"); }

void RequireGnuplot(const std::string& imageFile) {
    if (!OnPath("gnuplot")) {
        throw HostError(ExitCode::kOutput, "cannot draw " + PrintableText(imageFile) +
                                               ": gnuplot is not installed (Debian: apt-get install gnuplot-nox)");
    }
}

std::string GnuplotText(const std::string& text) { return Quoted(text); }

void PlotResults(const PrivateDirectory& folder, const std::string& csvName, const std::string& imageFile,
                 OutputTarget& target, const PlotLayout& layout) {
    const std::string shown = PrintableText(imageFile);
    const std::vector<Panel> panels = Panels(layout);
    if (panels.empty()) throw HostError(ExitCode::kOutput, "cannot draw " + shown + ": no inputs and no outputs");
    std::string script;
    script += "set datafile separator ','\nset key top outside center horizontal\nset grid\nset offsets 0, 0, graph 0.06, graph 0.06\n";
    script += "set lmargin 12\nset rmargin 4\n";
    script += "set termoption noenhanced\n";
    script += "set multiplot layout " + std::to_string(panels.size()) + ",1 title " + Quoted(layout.title) + "\n";
    for (std::size_t k = 0; k < panels.size(); ++k) script += PanelScript(csvName, panels[k], k == 0, k + 1 == panels.size());
    script += "unset multiplot\n";
    DrawScript(folder, script, imageFile, target);
}

void DrawScript(const PrivateDirectory& folder, const std::string& body, const std::string& imageFile, OutputTarget& target) {
    const std::string shown = PrintableText(imageFile);
    const bool png = EndsWith(imageFile, ".png");
    const std::string image = png ? "plot.png" : "plot.svg";
    std::string script;
    // The terminal comes ahead of the body because the body may set terminal options, as
    // PlotResults does.
    script += png ? "set terminal pngcairo size 1100,800 font 'DejaVu Sans,11'\n"
                  : "set terminal svg size 1100,800 dynamic font 'DejaVu Sans,11'\n";
    script += "set output " + Quoted(image) + "\n";
    script += body;
    // Without a name this closes the image file, so that gnuplot writes out its end.
    script += "set output\n";
    {
        // The inner block closes the script file before gnuplot starts to read it.
        OutputTarget scriptFile = OutputTarget::Scratch(folder.File("plot.gp"), "the gnuplot script");
        WriteAll(scriptFile.fd(), script, scriptFile.description());
    }

    const int status = RunGnuplot(folder);
    const std::string drawn = ReadAll(folder.File(image));
    // Both tests are needed: gnuplot can exit with 0 and still leave a cut-off image, for example
    // on a full disk.
    if (status != 0 || !Complete(drawn, png)) {
        std::string messages = ReadAll(folder.File("gnuplot.log"));
        while (!messages.empty() && (messages.back() == '\n' || messages.back() == ' ')) messages.pop_back();
        // -1 is tested first because it is not a wait status and the macros below would misread
        // it.
        std::string why = status == -1                          ? "gnuplot could not be run"
                          : WIFEXITED(status) && WEXITSTATUS(status) != 0
                              ? "gnuplot failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                          : WIFSIGNALED(status) ? std::string("gnuplot was killed by ") + SignalName(WTERMSIG(status))
                                                : "gnuplot left the image incomplete";
        // Keeps the last 400 bytes of the log: of 1000 bytes, those from 600 on.
        if (!messages.empty()) why += ": " + PrintableText(messages.substr(messages.size() > 400 ? messages.size() - 400 : 0));
        throw HostError(ExitCode::kOutput, "cannot draw " + shown + ": " + why);
    }
    // If this write throws, Commit is not reached and a regular target keeps its old content.
    WriteAll(target.fd(), drawn, target.description());
    target.Commit();
}

}  // namespace kvo
