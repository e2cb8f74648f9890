#include "event_loop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "host_error.h"
#include "progress_bar.h"
#include "run_guard.h"
#include "text_format.h"

namespace kvo {
namespace {

std::string At(double t) { return fmt::format("at t = {}", ExactNumber(t)); }

// The host's inputs as the stepper reads them.
class HostInputs : public InputSource {
public:
    explicit HostInputs(const InputSet& inputs) : inputs_(inputs) {}
    void Values(double t, bool leftLimit, double* u) const override { inputs_.Values(t, leftLimit, u); }

private:
    const InputSet& inputs_;
};

// The rows of a run: one at every grid time (output interval) and discrete
// event, from t = 0 to the stop time.
class Simulation {
public:
    Simulation(GsiSession& session, const InputSet& inputs, const RunSettings& settings, ResultsWriter& writer)
        : s_(session), inputs_(inputs), settings_(settings), writer_(writer) {
        summary_.outputs.resize(static_cast<std::size_t>(session.numOutputs()));
        summary_.inputs.resize(static_cast<std::size_t>(session.numInputs()));
    }

    RunSummary Run();

private:
    void Row(RowKind kind) {
        const Stepper& st = *stepper_;
        // Every event has a row too: a stop time far beyond the event period
        // would write without end.
        if (writer_.rows() >= kMaxRows) {
            throw UsageError(fmt::format("the run reached {} rows at t = {} (a row at every event as well as every "
                                         "--interval): shorten --stop-time; the rows up to there are written",
                                         kMaxRows, ExactNumber(st.time())));
        }
        writer_.Row(st.time(), kind, st.u(), st.x(), st.y());
        for (std::size_t j = 0; j < st.y().size(); ++j) summary_.outputs[j].Add(st.y()[j]);
        for (std::size_t i = 0; i < st.u().size(); ++i) summary_.inputs[i].Add(st.u()[i]);
    }

    double GridTime(long k) const {
        const double t = decimalGrid_ && static_cast<double>(k) * static_cast<double>(digits_) < 0x1p53
                             ? static_cast<double>(k) * static_cast<double>(digits_) / scale_
                             : static_cast<double>(k) * interval_;
        return t > settings_.stopTime - 1e-9 * interval_ ? settings_.stopTime : t;
    }
    // Times this close are one time: CVODE cannot step between them, and a
    // row one rounding step from an event row is that event row.
    static bool Close(double a, double b) { return std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b)); }

    // The library's status 1 from `name` (GSI_GetY or GSI_GetDiscY) at t.
    RunSummary& Stop(double t, const char* name) {
        s_.ThrowIfBridgeFailed(name, " at t = " + ExactNumber(t));
        const TextAnswer exception = s_.Exception();
        summary_.stopped = true;
        summary_.endTime = t;
        summary_.stopText = "the model asked to stop " + At(t) + " (GSI_GetException: code " +
                            std::to_string(exception.status) + ", \"" + PrintableText(exception.text) + "\")";
        return Finish();
    }
    RunSummary& Finish() {
        summary_.events = stepper_->events();
        summary_.restarts = stepper_->restarts();
        summary_.reinits = stepper_->reinits();
        summary_.steps = stepper_->steps();
        summary_.rhsEvaluations = stepper_->rhsEvaluations();
        return summary_;
    }

    GsiSession& s_;
    const InputSet& inputs_;
    const RunSettings& settings_;
    ResultsWriter& writer_;
    std::unique_ptr<HostInputs> source_;
    std::unique_ptr<Stepper> stepper_;
    double interval_ = 0.0;
    // The interval as its shortest decimal text says it, digits_ / scale_.
    bool decimalGrid_ = false;
    std::uint64_t digits_ = 0;
    double scale_ = 1.0;
    RunSummary summary_;
};

// Grid time k is the double nearest to k times the interval as a decimal,
// so that it prints as the grid's time: 9 x 0.00025 is 0.00225, where the
// product of the doubles prints as 0.0022500000000000003. The interval's
// shortest text is D / 10^E (0.00025 = 25 / 10^5); k * D and 10^E are exact
// doubles while k * D < 2^53 and E <= 22, and their one division rounds
// once, to the double nearest to the decimal. False when the text has no
// such form (then k * interval, as before).
bool DecimalForm(double interval, std::uint64_t& digits, double& scale) {
    const std::string text = ExactNumber(interval);
    const auto e = text.find('e');
    const std::string mantissa = text.substr(0, e);
    long exponent = 0;
    if (e != std::string::npos && std::from_chars(text.data() + e + 1, text.data() + text.size(), exponent).ec != std::errc()) {
        return false;
    }
    const auto point = mantissa.find('.');
    const std::string whole = point == std::string::npos ? mantissa : mantissa.substr(0, point) + mantissa.substr(point + 1);
    const long decimals = (point == std::string::npos ? 0 : static_cast<long>(mantissa.size() - point - 1)) - exponent;
    if (decimals < 0 || decimals > 22 || whole.size() > 15) return false;
    if (std::from_chars(whole.data(), whole.data() + whole.size(), digits).ec != std::errc() || digits == 0) return false;
    scale = 1.0;
    for (long i = 0; i < decimals; ++i) scale *= 10.0;
    return static_cast<double>(digits) / scale == interval;
}

RunSummary Simulation::Run() {
    interval_ = settings_.interval > 0.0 ? settings_.interval : settings_.stopTime / 1000.0;
    // A stop time near the smallest double has no thousandth: one row at its end.
    if (!(interval_ > 0.0)) interval_ = settings_.stopTime;
    decimalGrid_ = DecimalForm(interval_, digits_, scale_);

    source_ = std::make_unique<HostInputs>(inputs_);
    Stepper::Options options;
    options.timeScale = std::min(settings_.stopTime, 1.0);
    options.integrator = settings_.integrator;
    options.breakpoints = inputs_.Breakpoints();
    options.point = [this](RowKind kind) { Row(kind); };
    options.interrupted = [] { return PendingStopSignal() != 0; };
    // At this event period the rest of the run would hold far more event
    // rows than a run may write: refused now, not after hours of rows.
    options.announced = [this](double t, double dt) {
        const double eventsAhead = (settings_.stopTime - t) / dt;
        if (eventsAhead > 10.0 * static_cast<double>(kMaxRows)) {
            throw UsageError(fmt::format("--stop-time {}: with the library's events every {} s (GSI_DeltaT {}) the "
                                         "run would write more than {} rows, one at every event",
                                         ExactNumber(settings_.stopTime), ExactNumber(dt), At(t), kMaxRows));
        }
    };
    stepper_ = std::make_unique<Stepper>(s_.lib(), s_.numInputs(), s_.numOutputs(), s_.numStates(), *source_,
                                         std::move(options));
    Stepper& st = *stepper_;
    if (st.Start(0.0) == Stepper::Outcome::kStopped) return Stop(st.stopTime(), st.stopExport());

    double t = 0.0;
    long gridIndex = 1;
    ProgressBar progress(settings_.stopTime, settings_.progress);
    while (t < settings_.stopTime) {
        ThrowIfStopSignal(At(t));
        // Past grid times are skipped in one jump: an event storm or a long
        // stretch between rows must not turn into a long count.
        if (GridTime(gridIndex) <= t) {
            gridIndex = std::max(gridIndex, static_cast<long>(std::min(t / interval_, 9e18)));
        }
        while (GridTime(gridIndex) <= t || Close(GridTime(gridIndex), t)) ++gridIndex;
        const double nextGrid = GridTime(gridIndex);
        const double segmentEnd = st.SegmentEnd(settings_.stopTime);
        // A grid time a rounding step before the end of the segment is its end.
        const bool toGrid = nextGrid < segmentEnd && !Close(nextGrid, segmentEnd);
        const double tout = toGrid ? nextGrid : segmentEnd;
        const bool outputRow = Close(nextGrid, tout) || tout == settings_.stopTime;
        switch (st.AdvanceTo(tout, segmentEnd, outputRow)) {
            case Stepper::Outcome::kRunning: break;
            case Stepper::Outcome::kStopped: return Stop(st.stopTime(), st.stopExport());
            case Stepper::Outcome::kInterrupted:
                ThrowIfStopSignal(At(st.time()));
                break;
        }
        t = st.time();
        progress.Update(t);
    }
    summary_.endTime = t;
    return Finish();
}

}  // namespace

void SignalStats::Add(double value) {
    final = value;
    if (!std::isfinite(value)) {
        ++nonFinite;
        return;
    }
    min = finite == 0 ? value : std::min(min, value);
    max = finite == 0 ? value : std::max(max, value);
    ++finite;
}

RunSummary RunSimulation(GsiSession& session, const InputSet& inputs, const RunSettings& settings,
                         ResultsWriter& writer) {
    Simulation simulation(session, inputs, settings, writer);
    return simulation.Run();
}

}  // namespace kvo
