/*
 * Integrates the continuous states of a GSI library with CVODE from t = 0 to the stop time and
 * writes the run as CSV rows, with a summary and, if asked for, a plot. RunSimulate prepares the
 * library, inputs and files, then hands over to Simulation::Run, which moves from stop to stop:
 * the nearest of the next output time, discrete event, input breakpoint and end. Between stops
 * CVODE calls back into EvaluateRhs, which overwrites the same u_ and y_ that rows are written
 * from, so Run refills both before it writes a row. A stop asked for by the model ends the run
 * normally and becomes an error after the summary and plot.
 */
#include "simulate.h"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.hpp>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <type_traits>

#include "arguments.h"
#include "gsi_session.h"
#include "host_error.h"
#include "input_signals.h"
#include "plot.h"
#include "text_format.h"

namespace kvo {
namespace {

// Stands for "no further breakpoint" in the search for the next stop, and is the starting value
// for the running minima and, negated, the maxima.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The defaults hold for options that are not given; ParseOptions fills in and checks the rest
// before the library is opened.
struct SimulateOptions {
    double stopTime = 0.25;
    double rtol = 1e-6;
    double atol = 1e-10;
    double interval = 0.0;  // 0: a thousandth of the stop time
    long maxSteps = 100000;
    std::string output = "-";
    std::string plot;
    bool quiet = false;
};

// Event column of the results: 0 an output row, 1 a discrete event, 2 a
// discrete event at which the library asked for a restart.
enum RowKind { kOutputRow = 0, kEventRow = 1, kRestartRow = 2 };

// Standard output belongs to the process, so it is left open. The result of fclose is dropped
// here, which is why Finish has to report write errors first.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr && f != stdout) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Writes every results row to each of its files.
class ResultsWriter {
public:
    // Takes ownership of the file. Add each file before Header is called, or it would lack the
    // header line.
    void Add(FilePtr file, std::string name) {
        files_.push_back(std::move(file));
        names_.push_back(std::move(name));
    }
    // The column order (time, event, inputs, states, outputs) must match the order in which Row
    // appends its values.
    void Header(int nu, int nx, int ny) {
        std::string line = "time,event";
        for (int i = 0; i < nu; ++i) line += "," + SignalLabel('u', i);
        for (int i = 0; i < nx; ++i) line += "," + SignalLabel('x', i);
        for (int i = 0; i < ny; ++i) line += "," + SignalLabel('y', i);
        Write(line + "\n");
    }
    // Builds the whole line before writing, so each file gets the row in one fwrite. An event row
    // at t = 0.5 with one input, state and output reads time, 1, u0, x0, y0. line_ is a member so
    // that its storage is reused from row to row.
    void Row(double t, RowKind kind, const std::vector<double>& u, const std::vector<double>& x,
             const std::vector<double>& y) {
        line_ = ExactNumber(t);
        line_ += kind == kOutputRow ? ",0" : kind == kEventRow ? ",1" : ",2";
        for (const double value : u) line_ += "," + ExactNumber(value);
        for (const double value : x) line_ += "," + ExactNumber(value);
        for (const double value : y) line_ += "," + ExactNumber(value);
        line_ += '\n';
        Write(line_);
        ++rows_;
    }
    // fwrite may only have filled a buffer, so a full disk can first show here. Call it before the
    // files are closed or read by the plot.
    void Finish() {
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (std::fflush(files_[i].get()) != 0 || std::ferror(files_[i].get()) != 0) {
                throw HostError(ExitCode::kOutput, "cannot write results to " + names_[i]);
            }
        }
    }
    long rows() const { return rows_; }

private:
    // A short write to one file ends the run with an output error; files earlier in the list have
    // the text by then.
    void Write(const std::string& text) {
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (std::fwrite(text.data(), 1, text.size(), files_[i].get()) != text.size()) {
                throw HostError(ExitCode::kOutput, "cannot write results to " + names_[i]);
            }
        }
    }
    // Parallel to names_: entry i of both describes the same file, and the name is used in error
    // messages.
    std::vector<FilePtr> files_;
    std::vector<std::string> names_;
    std::string line_;
    // Counts data rows; the header goes through Write directly and is not included.
    long rows_ = 0;
};

// A progress bar on standard error, drawn only on a terminal and only once
// a run has lasted long enough for a person to wonder.
class ProgressBar {
public:
    // Without a terminal on standard error the bar stays disabled, so redirected logs hold no
    // carriage returns.
    ProgressBar(double endTime, bool enabled) : end_(endTime), enabled_(enabled && isatty(STDERR_FILENO) == 1) {}
    ~ProgressBar() {
        // Overwrites the bar with 72 blanks and returns to column 0, so the summary or an error
        // message starts on an empty line. It runs on exceptions as well.
        if (drawn_) std::fprintf(stderr, "\r%*s\r", 72, "");
    }
    void Update(double t) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // Nothing is drawn in the first 0.7 s, and after that at most ten times a second, so
        // frequent stops do not spend their time on terminal output.
        if (now - start_ < std::chrono::milliseconds(700) || now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        // Clamped because the two string lengths below must not be negative. At t = 0.125 of 0.25
        // the share is 0.5: 20 of 40 marks and 50%.
        const double share = std::clamp(t / end_, 0.0, 1.0);
        constexpr int kWidth = 40;
        const int filled = static_cast<int>(share * kWidth);
        std::fprintf(stderr, "\r[%s%s] %3d%%  t = %.4g s", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                     std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(),
                     static_cast<int>(share * 100.0), t);
        std::fflush(stderr);
        drawn_ = true;
    }

private:
    double end_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

// CVodeFree wants the address of the pointer and sets it to null; here that is the local copy,
// which is enough because unique_ptr gives up its own.
struct CvodeDeleter {
    void operator()(void* mem) const { CVodeFree(&mem); }
};
// N_Vector is itself a pointer type, so the unique_ptr is declared on the type it points to. The
// matrix and solver deleters follow the same pattern.
struct VectorDeleter {
    void operator()(N_Vector v) const { N_VDestroy(v); }
};
struct MatrixDeleter {
    void operator()(SUNMatrix m) const { SUNMatDestroy(m); }
};
struct SolverDeleter {
    void operator()(SUNLinearSolver s) const { SUNLinSolFree(s); }
};

// restarts counts events at which the library changed its states; reinits counts fresh starts of
// the integrator, which input breakpoints cause too. A restart and a breakpoint at the same time
// add one to each.
struct RunSummary {
    long events = 0;
    long restarts = 0;
    long reinits = 0;
    long steps = 0;
    long rhsEvaluations = 0;
    double endTime = 0.0;
    bool stopped = false;
    std::string stopText;
    // Minima and maxima are taken over the written rows, not over the integrator's internal steps.
    std::vector<double> yMin, yMax, yFinal, uMin, uMax;
};

// Holds references to the session, inputs, options and writer, which must outlive it. Run does not
// reset the counters or the stop flag, so use one object for one run.
class Simulation {
public:
    Simulation(GsiSession& session, const InputSet& inputs, const SimulateOptions& options, ResultsWriter& writer)
        : s_(session),
          lib_(session.lib()),
          inputs_(inputs),
          opt_(options),
          writer_(writer),
          nu_(session.numInputs()),
          nx_(session.numStates()),
          ny_(session.numOutputs()),
          u_(static_cast<std::size_t>(nu_)),
          y_(static_cast<std::size_t>(ny_)) {}

    RunSummary Run();

private:
    // CVODE is a C library and needs a plain function; the object comes back through the pointer
    // set with CVodeSetUserData.
    static int Rhs(sunrealtype t, N_Vector x, N_Vector xdot, void* self) {
        return static_cast<Simulation*>(self)->EvaluateRhs(t, N_VGetArrayPointer(x), N_VGetArrayPointer(xdot));
    }
    static void ErrorHandler(int code, const char* module, const char* function, char* message, void* self) {
        auto* sim = static_cast<Simulation*>(self);
        // Negative codes are errors. Warnings come with positive codes and are skipped, so they
        // cannot end up as the stated cause of a later failure.
        if (code < 0) {
            sim->cvodeMessage_ = std::string(module) + " " + function + ": " + message;
        }
    }

    // Outputs first, then derivatives, with the same time, inputs and states:
    // the library's derivatives reuse what its outputs step computed.
    int EvaluateRhs(double t, const double* x, double* xdot) noexcept {
        // The flag is true once CVODE evaluates at the end of the current segment, whereas Run
        // passes false at that same time for the row.
        inputs_.Values(t, t >= segmentEnd_, u_.data());
        int_T status = 0;
        lib_.GSI_GetY(t, u_.data(), x, y_.data(), &status);
        // A negative return is unrecoverable for CVODE; a positive one would make it retry with a
        // smaller step. The flag lets Run tell this request from a real integrator failure.
        if (status != 0) {
            stopRequested_ = true;
            stopTime_ = t;
            return -1;
        }
        lib_.GSI_GetDX(t, u_.data(), x, xdot, &status);
        return 0;
    }

    // Zero and positive flags pass, since CVODE uses positive values for outcomes such as having
    // reached the stop time.
    void Check(int flag, const char* call, double t) {
        if (flag >= 0) return;
        const char* name = CVodeGetReturnFlagName(flag);
        std::string text = "integrator failure at t = " + ExactNumber(t) + ": " + call + " returned " + name + " (" +
                           std::to_string(flag) + ")";
        // CVodeGetReturnFlagName allocates the string it returns, so it is freed once copied into
        // the text.
        std::free(const_cast<char*>(name));
        // The text kept by ErrorHandler usually says more than the flag name, such as which step
        // size or tolerance was at fault.
        if (!cvodeMessage_.empty()) text += ": " + cvodeMessage_;
        throw HostError(ExitCode::kIntegrator, text);
    }
    // Writes u_ and y_ as they stand, so the caller must have refreshed both for time t. A NaN
    // compares false and leaves the minimum and maximum unchanged, though it is written to the
    // row.
    void Row(double t, RowKind kind, const std::vector<double>& x) {
        writer_.Row(t, kind, u_, x, y_);
        for (std::size_t j = 0; j < y_.size(); ++j) {
            summary_.yMin[j] = std::min(summary_.yMin[j], y_[j]);
            summary_.yMax[j] = std::max(summary_.yMax[j], y_[j]);
        }
        summary_.yFinal = y_;
        for (std::size_t i = 0; i < u_.size(); ++i) {
            summary_.uMin[i] = std::min(summary_.uMin[i], u_[i]);
            summary_.uMax[i] = std::max(summary_.uMax[i], u_[i]);
        }
    }
    // Must be asked again after each event, because it gives one event at a time.
    double NextEvent(double t) {
        double dt = 0.0;
        int_T status = 0;
        lib_.GSI_DeltaT(t, &dt, &status);
        // Written as a negation so that NaN is refused too. A zero or negative step would put the
        // event at or behind t, and the run could not move on.
        if (!(dt > 0.0)) {
            throw HostError(ExitCode::kLibrary, "GSI_DeltaT at t = " + ExactNumber(t) + " announced dt = " +
                                                    ExactNumber(dt) + ": the next event must lie ahead");
        }
        // t is the time the library was told, so t + dt is the time it announced.
        return t + dt;
    }
    // Multiplies instead of adding up, so rounding errors do not accumulate over many rows. With
    // interval 0.1 and stop time 0.25 it gives 0.1, 0.2 and then 0.25, because 0.3 is past the
    // end. Times within a billionth of an interval of the end snap to it, which avoids two nearly
    // equal last rows.
    double GridTime(long k) const {
        const double t = static_cast<double>(k) * interval_;
        return t > opt_.stopTime - 1e-9 * interval_ ? opt_.stopTime : t;
    }
    // Fetches the library's explanation and records it; it writes no row and throws nothing, so
    // the caller returns summary_ right after it.
    void Stop(double t) {
        const TextAnswer exception = s_.Exception();
        summary_.stopped = true;
        summary_.endTime = t;
        summary_.stopText = "the model asked to stop at t = " + ExactNumber(t) + " (GSI_GetException: code " +
                            std::to_string(exception.status) + ", \"" + exception.text + "\")";
    }

    GsiSession& s_;
    GsiLibrary& lib_;
    const InputSet& inputs_;
    const SimulateOptions& opt_;
    ResultsWriter& writer_;
    // These are initialised before u_ and y_, whose sizes depend on them, so keep this order of
    // declaration.
    const int nu_, nx_, ny_;
    std::vector<double> u_, y_;
    // End of the stretch that CVODE may not step across; EvaluateRhs compares its time with it.
    double segmentEnd_ = kInfinity;
    double interval_ = 0.0;
    bool stopRequested_ = false;
    // The time of the evaluation that asked for the stop, which can lie beyond the last written
    // row.
    double stopTime_ = 0.0;
    std::string cvodeMessage_;
    RunSummary summary_;
};

RunSummary Simulation::Run() {
    // Without an interval, a stop time of 0.25 gives an output row every 0.00025 s.
    interval_ = opt_.interval > 0.0 ? opt_.interval : opt_.stopTime / 1000.0;
    summary_.yMin.assign(static_cast<std::size_t>(ny_), kInfinity);
    summary_.yMax.assign(static_cast<std::size_t>(ny_), -kInfinity);
    summary_.uMin.assign(static_cast<std::size_t>(nu_), kInfinity);
    summary_.uMax.assign(static_cast<std::size_t>(nu_), -kInfinity);

    // Declared before the SUNDIALS objects so that it is destroyed after them; each of them refers
    // to it.
    sundials::Context context;
    // A library without states still gets a vector of length 1, so xdata is a valid pointer for
    // the library calls.
    const auto length = static_cast<sunindextype>(std::max(nx_, 1));
    std::unique_ptr<std::remove_pointer_t<N_Vector>, VectorDeleter> xv{N_VNew_Serial(length, context)};
    if (!xv) throw HostError(ExitCode::kInternal, "cannot allocate the state vector");
    double* const xdata = N_VGetArrayPointer(xv.get());
    std::vector<double> x = s_.States();
    std::copy(x.begin(), x.end(), xdata);

    double t = 0.0;
    const std::vector<double> breakpoints = inputs_.Breakpoints();
    // upper_bound finds the first breakpoint strictly after t, so one at 0 is passed over: the run
    // starts there anyway.
    auto nextBreak = std::upper_bound(breakpoints.begin(), breakpoints.end(), t);
    double tEvent = NextEvent(t);
    long gridIndex = 1;

    int_T status = 0;
    inputs_.Values(t, false, u_.data());
    lib_.GSI_GetY(t, u_.data(), xdata, y_.data(), &status);
    // The row at t = 0 is written even if the library asks to stop at once, so the results hold
    // the values that led to it.
    Row(t, kOutputRow, x);
    if (status != 0) {
        Stop(t);
        return summary_;
    }

    std::unique_ptr<void, CvodeDeleter> cvode;
    std::unique_ptr<std::remove_pointer_t<SUNMatrix>, MatrixDeleter> jacobian;
    std::unique_ptr<std::remove_pointer_t<SUNLinearSolver>, SolverDeleter> solver;
    // Without states there is nothing to integrate, and the loop below simply jumps from stop to
    // stop.
    if (nx_ > 0) {
        cvode.reset(CVodeCreate(CV_BDF, context));
        if (!cvode) throw HostError(ExitCode::kIntegrator, "CVodeCreate failed");
        void* mem = cvode.get();
        // Set before the other calls so that their error texts reach cvodeMessage_ as well.
        Check(CVodeSetErrHandlerFn(mem, ErrorHandler, this), "CVodeSetErrHandlerFn", t);
        Check(CVodeInit(mem, Rhs, t, xv.get()), "CVodeInit", t);
        Check(CVodeSetUserData(mem, this), "CVodeSetUserData", t);
        Check(CVodeSStolerances(mem, opt_.rtol, opt_.atol), "CVodeSStolerances", t);
        // CVODE applies this limit to each call of CVode, so it bounds the steps between two
        // stops, not those of the whole run.
        Check(CVodeSetMaxNumSteps(mem, opt_.maxSteps), "CVodeSetMaxNumSteps", t);
        jacobian.reset(SUNDenseMatrix(length, length, context));
        solver.reset(SUNLinSol_Dense(xv.get(), jacobian.get(), context));
        if (!jacobian || !solver) throw HostError(ExitCode::kInternal, "cannot allocate the dense linear solver");
        Check(CVodeSetLinearSolver(mem, solver.get(), jacobian.get()), "CVodeSetLinearSolver", t);
    }

    ProgressBar progress(opt_.stopTime, !opt_.quiet);
    while (t < opt_.stopTime) {
        while (GridTime(gridIndex) <= t) ++gridIndex;
        const double nextGrid = GridTime(gridIndex);
        // clang-tidy 14 reads the constant in the list as a double-to-double narrowing.
        segmentEnd_ = std::min({tEvent, nextBreak != breakpoints.end() ? *nextBreak : kInfinity, opt_.stopTime});  // NOLINT(bugprone-narrowing-conversions)
        const double tout = std::min(nextGrid, segmentEnd_);
        // A target a rounding error away is taken as reached: CVODE would
        // refuse it as too close to start from.
        if (nx_ > 0 && tout - t > 1e-12 * std::max(1.0, std::abs(t))) {
            // Needed before each call, because CVODE drops the stop time once it has been reached
            // and the segment end moves.
            Check(CVodeSetStopTime(cvode.get(), segmentEnd_), "CVodeSetStopTime", t);
            double reached = t;
            const int flag = CVode(cvode.get(), tout, xv.get(), &reached, CV_NORMAL);
            // Must come before Check, which would otherwise report the callback's -1 as an
            // integrator failure.
            if (stopRequested_) {
                std::copy(xdata, xdata + nx_, x.begin());
                Stop(stopTime_);
                return summary_;
            }
            Check(flag, "CVode", reached);
        }
        // Assigning tout rather than the time CVODE reports makes the exact comparisons below
        // valid. With interval 0.1 and an event at 0.25, the stops are 0.1, 0.2, 0.25 and 0.3.
        t = tout;
        std::copy(xdata, xdata + nx_, x.begin());
        progress.Update(t);

        bool reinit = false;
        // The last callback may have been for another time, so the inputs are computed again for t
        // itself.
        inputs_.Values(t, false, u_.data());
        // An event that falls on an output time is handled here alone, so that time gets one row,
        // marked as an event.
        if (t == tEvent) {
            ++summary_.events;
            lib_.GSI_GetDiscY(t, u_.data(), xdata, y_.data(), &status);
            if (status != 0) {
                Row(t, kEventRow, x);
                Stop(t);
                return summary_;
            }
            // Starts negative, so a trigger the library leaves unset means no restart.
            double trigger = -1.0;
            lib_.GSI_GetSensorTrigger(0.0, &trigger, &status);
            // Written before GSI_GetUserAction, so the row shows the states as they were before
            // the restart.
            Row(t, trigger > 0.0 ? kRestartRow : kEventRow, x);
            if (trigger > 0.0) {
                int_T action = 0;
                lib_.GSI_GetUserAction(0.0, &action, &status);
                // The library may have changed its states, so they are read back into both x and
                // the vector CVODE starts from.
                x = s_.States();
                std::copy(x.begin(), x.end(), xdata);
                ++summary_.restarts;
                reinit = true;
            }
            tEvent = NextEvent(t);
        } else if (t == nextGrid || t == opt_.stopTime) {
            lib_.GSI_GetY(t, u_.data(), xdata, y_.data(), &status);
            Row(t, kOutputRow, x);
            if (status != 0) {
                Stop(t);
                return summary_;
            }
        }
        if (nextBreak != breakpoints.end() && t >= *nextBreak) {
            // Skips each breakpoint up to t at once, so duplicates do not lead to empty segments.
            nextBreak = std::upper_bound(breakpoints.begin(), breakpoints.end(), t);
            reinit = true;
        }
        // CVODE's BDF method builds on past steps, which no longer fit after a jump in states or
        // inputs, so it starts afresh from t.
        if (reinit && nx_ > 0) {
            Check(CVodeReInit(cvode.get(), t, xv.get()), "CVodeReInit", t);
            ++summary_.reinits;
        }
    }
    summary_.endTime = t;
    if (nx_ > 0) {
        CVodeGetNumSteps(cvode.get(), &summary_.steps);
        CVodeGetNumRhsEvals(cvode.get(), &summary_.rhsEvaluations);
    }
    return summary_;
}

SimulateOptions ParseOptions(const ParsedArguments& a) {
    SimulateOptions o;
    if (a.Given("stop-time")) o.stopTime = ParsePositiveReal(a.Last("stop-time"), "--stop-time");
    if (a.Given("rtol")) o.rtol = ParsePositiveReal(a.Last("rtol"), "--rtol");
    if (a.Given("atol")) o.atol = ParsePositiveReal(a.Last("atol"), "--atol");
    if (a.Given("interval")) o.interval = ParsePositiveReal(a.Last("interval"), "--interval");
    if (a.Given("max-steps")) {
        o.maxSteps = ParseInteger(a.Last("max-steps"), "--max-steps");
        if (o.maxSteps < 1) throw UsageError("--max-steps: must be at least 1");
    }
    // The first test keeps an interval that was not given, stored as 0, out of the division. A
    // stop time of 1 with interval 1e-9 would give 1e9 rows and is refused.
    if (o.interval > 0.0 && o.stopTime / o.interval > 1e8) {
        throw UsageError("--interval: " + a.Last("interval") + " s would give more than 1e8 rows");
    }
    o.output = a.Last("output", "-");
    o.plot = a.Last("plot");
    // Checked before the run, so a wrong ending does not cost a whole integration.
    if (!o.plot.empty() && !IsPlotFileName(o.plot)) {
        throw UsageError("--plot: '" + o.plot + "' must end in .svg or .png");
    }
    o.quiet = a.Has("quiet");
    return o;
}

// The separator is added once there is text, so an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

}  // namespace

int RunSimulate(const std::vector<std::string>& args) {
    const OptionTable accepted{{"stop-time", "input", "table", "param", "rtol", "atol", "interval", "output", "plot",
                           "max-steps"},
                          {"quiet"},
                          {{"-o", "output"}}};
    const ParsedArguments a = ParseArguments(args, accepted, "simulate");
    if (a.positional.size() != 1) throw UsageError("simulate: expected one LIBRARY argument (see gsi-host --help)");
    const SimulateOptions options = ParseOptions(a);

    GsiSession session(a.positional[0]);
    InputSet inputs(session.numInputs());
    for (const auto& file : a.All("table")) inputs.AddTable(file);
    for (const auto& input : a.All("input")) inputs.AddSignal(input);
    session.ApplyParameterOverrides(a.All("param"));

    namespace fs = std::filesystem;
    ResultsWriter writer;
    std::string csvForPlot = options.output;
    fs::path temporary;
    if (options.output == "-") {
        writer.Add(FilePtr(stdout), "standard output");
    } else {
        FilePtr file(std::fopen(options.output.c_str(), "w"));
        if (!file) throw HostError(ExitCode::kOutput, "cannot open " + options.output + " for writing");
        writer.Add(std::move(file), options.output);
    }
    // Standard output cannot be read back for the plot, so the rows go to a second file as well.
    // With an output file, the plot reads that file.
    if (!options.plot.empty() && options.output == "-") {
        temporary = fs::temp_directory_path() / ("gsi-host-" + std::to_string(getpid()) + ".csv");
        FilePtr file(std::fopen(temporary.c_str(), "w"));
        if (!file) throw HostError(ExitCode::kOutput, "cannot open " + temporary.string() + " for writing");
        writer.Add(std::move(file), temporary.string());
        csvForPlot = temporary.string();
    }
    // A local object so that the copy is removed on every way out of the function, including
    // exceptions from the run or the plot.
    struct TemporaryRemover {
        fs::path path;
        ~TemporaryRemover() {
            std::error_code ec;
            if (!path.empty()) fs::remove(path, ec);
        }
    } remover{temporary};

    writer.Header(session.numInputs(), session.numStates(), session.numOutputs());
    const auto started = std::chrono::steady_clock::now();
    Simulation simulation(session, inputs, options, writer);
    RunSummary summary;
    try {
        summary = simulation.Run();
    } catch (const HostError&) {
        // Flushes the rows up to the failure, so the results show how far the run came.
        writer.Finish();
        throw;
    }
    // Must precede PlotResults, which reads the rows from disk while the writer still has the file
    // open.
    writer.Finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int_T status = 0;
    session.lib().GSI_Terminate(&status);

    const TextAnswer name = session.ModelName();
    if (!options.quiet) {
        std::fprintf(stderr, "simulated %s (%s): inputs %d, states %d, outputs %d\n",
                     name.status == 0 ? name.text.c_str() : "(unnamed)", session.path().c_str(), session.numInputs(),
                     session.numStates(), session.numOutputs());
        const std::vector<std::string> given = inputs.Describe();
        std::fprintf(stderr, "  t = 0 to %s s, rtol %s, atol %s; inputs: %s\n", ExactNumber(summary.endTime).c_str(),
                     ExactNumber(options.rtol).c_str(), ExactNumber(options.atol).c_str(),
                     given.empty() ? "all zero" : Join(given, ", ").c_str());
        std::fprintf(stderr, "  discrete events %ld, restarts asked for by the library %ld, integrator restarts %ld\n",
                     summary.events, summary.restarts, summary.reinits);
        std::fprintf(stderr, "  CVODE steps %ld, right-hand sides %ld; wall time %.3f s\n", summary.steps,
                     summary.rhsEvaluations, seconds);
        for (std::size_t j = 0; j < summary.yFinal.size(); ++j) {
            std::fprintf(stderr, "  y%zu: final %s, min %s, max %s\n", j, ShortNumber(summary.yFinal[j]).c_str(),
                         ShortNumber(summary.yMin[j]).c_str(), ShortNumber(summary.yMax[j]).c_str());
        }
        std::fprintf(stderr, "  rows %ld written to %s\n", writer.rows(),
                     options.output == "-" ? "standard output" : options.output.c_str());
    }
    if (!options.plot.empty()) {
        PlotLayout layout{session.numInputs(), session.numStates(), session.numOutputs(),
                          (name.status == 0 ? name.text : std::string("GSI library")) + ": outputs and inputs",
                          summary.uMin, summary.uMax};
        PlotResults(csvForPlot, options.plot, layout);
        if (!options.quiet) std::fprintf(stderr, "  plot written to %s\n", options.plot.c_str());
    }
    // Comes last so that a run the model ended early still gets its summary and plot, while the
    // exit code tells of the stop.
    if (summary.stopped) throw HostError(ExitCode::kModelStop, summary.stopText);
    return 0;
}

}  // namespace kvo
