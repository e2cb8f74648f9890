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

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(end > start ? dirs.substr(start, end - start) : ".") / program;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string Series(const std::string& csv, bool first, int column, const std::string& title, bool y2) {
    return std::string(first ? "" : ", ") + (first ? Quoted(csv) : std::string("''")) + " using 1:" +
           std::to_string(column) + (y2 ? " axes x1y2" : "") + " with lines lw 2 title " + Quoted(title);
}

std::string XAxis(bool lastPanel) {
    return lastPanel ? "set xlabel 'time [s]'\nset format x '%g'\n" : "unset xlabel\nset format x ''\n";
}

// A signal's legend: the description file's name and unit where there is one, else u0, y0.
std::string Legend(const PlotLayout& layout, char kind, int i) {
    return layout.names != nullptr ? layout.names->Label(kind, i) : SignalLabel(kind, i);
}

std::string OutputPanel(const std::string& csv, int first, int count, bool lastPanel, const PlotLayout& layout) {
    std::string script = "set ylabel 'output'\nunset y2tics\nunset y2label\nset ytics mirror\n" + XAxis(lastPanel);
    script += "plot ";
    for (int i = 0; i < count; ++i) script += Series(csv, i == 0, first + i, Legend(layout, 'y', i), false);
    return script + "\n";
}

std::string InputPanel(const std::string& csv, int first, const PlotLayout& layout) {
    const auto n = static_cast<std::size_t>(layout.numInputs);
    std::vector<double> span(n, 0.0);
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double lo = i < layout.inputMin.size() ? layout.inputMin[i] : 0.0;
        const double hi = i < layout.inputMax.size() ? layout.inputMax[i] : 0.0;
        span[i] = std::max(std::abs(lo), std::abs(hi));
        largest = std::max(largest, span[i]);
    }
    std::vector<int> shown;
    std::vector<std::string> zeros;
    for (std::size_t i = 0; i < n; ++i) {
        if (span[i] > 0.0 || largest == 0.0) {
            shown.push_back(static_cast<int>(i));
        } else {
            zeros.push_back(Legend(layout, 'u', static_cast<int>(i)));
        }
    }
    const std::string zero = Join(zeros, ", ");
    // An input under a fifth of the largest would be a flat line on its axis.
    const auto onRight = [&](int i) { return largest > 0.0 && span[static_cast<std::size_t>(i)] < 0.2 * largest; };
    const bool anyRight = std::any_of(shown.begin(), shown.end(), onRight);
    std::string script = "set ylabel " + Quoted(anyRight ? "input (left axis)" : "input") + "\n" + XAxis(true);
    if (anyRight) {
        double lo = 0.0, hi = 0.0;
        for (const int i : shown) {
            if (!onRight(i)) continue;
            lo = std::min(lo, layout.inputMin[static_cast<std::size_t>(i)]);
            hi = std::max(hi, layout.inputMax[static_cast<std::size_t>(i)]);
        }
        const double pad = 0.06 * (hi - lo);
        script += "set ytics nomirror\nset y2tics\nset y2label 'input (right axis)'\nset y2range [" +
                  std::to_string(lo - pad) + ":" + std::to_string(hi + pad) + "]\n";
    } else {
        script += "unset y2tics\nunset y2label\n";
    }
    script += "set title " + Quoted(zero.empty() ? "" : zero + " stay at 0") + "\n";
    script += "plot ";
    for (std::size_t k = 0; k < shown.size(); ++k) {
        const int i = shown[k];
        script += Series(csv, k == 0, first + i, Legend(layout, 'u', i) + (onRight(i) ? " (right axis)" : ""), onRight(i));
    }
    return script + "\nunset title\n";
}

// The whole file, or nothing.
std::string ReadAll(const std::string& file) {
    std::string data;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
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
        return image.size() > 20 && image.compare(0, 4, "\x89PNG") == 0 &&
               image.compare(image.size() - 8, 8, std::string(kEnd, 8)) == 0;
    }
    return image.find("</svg>") != std::string::npos;
}

// Runs gnuplot on the script in folder, with folder as its working folder,
// its standard output on /dev/null and its messages in gnuplot.log.
int RunGnuplot(const PrivateDirectory& folder) {
    const std::string log = folder.File("gnuplot.log");
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int messages = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null < 0 || messages < 0 || chdir(folder.path().c_str()) != 0) _exit(127);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(messages, STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        char program[] = "gnuplot";
        char defaults[] = "--default-settings";
        char script[] = "plot.gp";
        char* const argv[] = {program, defaults, script, nullptr};
        execvp(program, argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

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
    const int panels = (layout.numOutputs > 0 ? 1 : 0) + (layout.numInputs > 0 ? 1 : 0);
    if (panels == 0) throw HostError(ExitCode::kOutput, "cannot draw " + shown + ": no inputs and no outputs");
    const std::string& csv = csvName;
    std::string script;
    script += "set datafile separator ','\nset key top outside center horizontal\nset grid\nset offsets 0, 0, graph 0.06, graph 0.06\n";
    script += "set lmargin 12\nset rmargin 12\n";
    script += "set termoption noenhanced\n";
    script += "set multiplot layout " + std::to_string(panels) + ",1 title " + Quoted(layout.title) + "\n";
    const int firstInput = 3;
    const int firstOutput = firstInput + layout.numInputs + layout.numStates;
    if (layout.numOutputs > 0) script += OutputPanel(csv, firstOutput, layout.numOutputs, layout.numInputs == 0, layout);
    if (layout.numInputs > 0) script += InputPanel(csv, firstInput, layout);
    script += "unset multiplot\n";
    DrawScript(folder, script, imageFile, target);
}

void DrawScript(const PrivateDirectory& folder, const std::string& body, const std::string& imageFile, OutputTarget& target) {
    const std::string shown = PrintableText(imageFile);
    const bool png = EndsWith(imageFile, ".png");
    const std::string image = png ? "plot.png" : "plot.svg";
    std::string script;
    script += png ? "set terminal pngcairo size 1100,800 font 'DejaVu Sans,11'\n"
                  : "set terminal svg size 1100,800 dynamic font 'DejaVu Sans,11'\n";
    script += "set output " + Quoted(image) + "\n";
    script += body;
    script += "set output\n";
    {
        OutputTarget scriptFile = OutputTarget::Scratch(folder.File("plot.gp"), "the gnuplot script");
        WriteAll(scriptFile.fd(), script, scriptFile.description());
    }

    const int status = RunGnuplot(folder);
    const std::string drawn = ReadAll(folder.File(image));
    if (status != 0 || !Complete(drawn, png)) {
        std::string messages = ReadAll(folder.File("gnuplot.log"));
        while (!messages.empty() && (messages.back() == '\n' || messages.back() == ' ')) messages.pop_back();
        std::string why = status == -1                          ? "gnuplot could not be run"
                          : WIFEXITED(status) && WEXITSTATUS(status) != 0
                              ? "gnuplot failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                          : WIFSIGNALED(status) ? std::string("gnuplot was killed by ") + SignalName(WTERMSIG(status))
                                                : "gnuplot left the image incomplete";
        if (!messages.empty()) why += ": " + PrintableText(messages.substr(messages.size() > 400 ? messages.size() - 400 : 0));
        throw HostError(ExitCode::kOutput, "cannot draw " + shown + ": " + why);
    }
    WriteAll(target.fd(), drawn, target.description());
    target.Commit();
}

}  // namespace kvo
