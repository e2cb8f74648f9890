#include "event_loop.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "host_error.h"
#include "progress_bar.h"
#include "run_guard.h"
#include "text_format.h"

namespace kvo {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// An event less than this share of the time scale (the time itself, or the
// run's length up to 1 s) after the one before counts towards an event storm;
// this many of them in a row end the run.
constexpr double kStormShare = 1e-10;
constexpr long kStormLength = 1000;

std::string At(double t) { return fmt::format("at t = {}", ExactNumber(t)); }
// The same as the tail of a message: " at t = 0.5".
std::string AtTail(double t) { return fmt::format(" at t = {}", ExactNumber(t)); }

class Simulation {
public:
    Simulation(GsiSession& session, const InputSet& inputs, const RunSettings& settings, ResultsWriter& writer)
        : s_(session),
          lib_(session.lib()),
          inputs_(inputs),
          settings_(settings),
          writer_(writer),
          nu_(session.numInputs()),
          nx_(session.numStates()),
          u_(static_cast<std::size_t>(session.numInputs())),
          y_(static_cast<std::size_t>(session.numOutputs())) {
        summary_.outputs.resize(y_.size());
        summary_.inputs.resize(u_.size());
    }

    RunSummary Run();

private:
    static int Rhs(double t, const double* x, double* xdot, void* self) {
        return static_cast<Simulation*>(self)->EvaluateRhs(t, x, xdot);
    }

    // Outputs first, then derivatives, with the same time, inputs and states:
    // the library's derivatives reuse what its outputs step computed.
    int EvaluateRhs(double t, const double* x, double* xdot) noexcept {
        if (PendingStopSignal() != 0) return -1;
        for (int i = 0; i < nx_; ++i) {
            if (!std::isfinite(x[i])) {
                // CVODE's own trial state: its failure if a smaller step does not help.
                nonFiniteNote_ = "CVODE tried " + SignalLabel('x', i) + " = " + ExactNumber(x[i]) + AtTail(t);
                nonFiniteCode_ = ExitCode::kIntegrator;
                return 1;
            }
        }
        try {
            inputs_.Values(t, t >= segmentEnd_, u_.data());
            int_T status = 0;
            KVO_CALL(lib_, GSI_GetY, t, u_.data(), x, y_.data(), &status);
            if (status != 0) {
                stopRequested_ = true;
                stopTime_ = t;
                return -1;
            }
            KVO_CALL(lib_, GSI_GetDX, t, u_.data(), x, xdot, &status);
            RequireSuccess(status, "GSI_GetDX", AtTail(t));
            for (int i = 0; i < nx_; ++i) {
                if (!std::isfinite(xdot[i])) {
                    // Recoverable for CVODE, which retries with a smaller step;
                    // the note explains a failure if it does not pass.
                    nonFiniteNote_ = "GSI_GetDX returned " + SignalLabel('x', i) + "' = " + ExactNumber(xdot[i]) +
                                     AtTail(t) + " (x" + std::to_string(i) + " = " + ExactNumber(x[i]) + ")";
                    nonFiniteCode_ = ExitCode::kLibrary;
                    return 1;
                }
            }
            return 0;
        } catch (...) {
            failure_ = std::current_exception();
            return -1;
        }
    }

    void Row(double t, RowKind kind, const std::vector<double>& x) {
        // Every event has a row too: a stop time far beyond the event period
        // would write without end.
        if (writer_.rows() >= kMaxRows) {
            throw UsageError(fmt::format("the run reached {} rows at t = {} (a row at every event as well as every "
                                         "--interval): shorten --stop-time; the rows up to there are written",
                                         kMaxRows, ExactNumber(t)));
        }
        writer_.Row(t, kind, u_, x, y_);
        for (std::size_t j = 0; j < y_.size(); ++j) summary_.outputs[j].Add(y_[j]);
        for (std::size_t i = 0; i < u_.size(); ++i) summary_.inputs[i].Add(u_[i]);
    }

    double NextEvent(double t) {
        double dt = 0.0;
        int_T status = 0;
        KVO_CALL(lib_, GSI_DeltaT, t, &dt, &status);
        RequireSuccess(status, "GSI_DeltaT", AtTail(t));
        if (!std::isfinite(dt) || !(dt > 0.0)) {
            throw HostError(ExitCode::kLibrary, "GSI_DeltaT " + At(t) + " announced dt = " + ExactNumber(dt) +
                                                    ": the next event must lie ahead");
        }
        // t is the time the library was told, so t + dt is the time it announced.
        const double next = t + dt;
        if (!(next > t)) {
            throw HostError(ExitCode::kLibrary, "GSI_DeltaT " + At(t) + " announced dt = " + ExactNumber(dt) +
                                                    ", too small to move time on (t + dt == t)");
        }
        const double scale = std::max(std::abs(t), std::min(settings_.stopTime, 1.0));
        shortEvents_ = dt < kStormShare * scale ? shortEvents_ + 1 : 0;
        // At this event period the rest of the run would hold far more event
        // rows than a run may write: refused now, not after hours of rows
        // (a storm of short events is the library's fault, found below).
        const double eventsAhead = (settings_.stopTime - t) / dt;
        if (shortEvents_ == 0 && eventsAhead > 10.0 * static_cast<double>(kMaxRows)) {
            throw UsageError(fmt::format("--stop-time {}: with the library's events every {} s (GSI_DeltaT {}) the "
                                         "run would write more than {} rows, one at every event",
                                         ExactNumber(settings_.stopTime), ExactNumber(dt), At(t), kMaxRows));
        }
        if (shortEvents_ >= kStormLength) {
            throw HostError(ExitCode::kLibrary,
                            fmt::format("event storm: GSI_DeltaT announced {} events in a row less than {} s apart "
                                        "(dt = {}{})",
                                        kStormLength, ExactNumber(kStormShare * scale), ExactNumber(dt), AtTail(t)));
        }
        return next;
    }

    double GridTime(long k) const {
        const double t = static_cast<double>(k) * interval_;
        return t > settings_.stopTime - 1e-9 * interval_ ? settings_.stopTime : t;
    }
    // Times this close are one time: CVODE cannot step between them, and a
    // row one rounding step from an event row is that event row.
    static bool Close(double a, double b) { return std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b)); }

    // The library's status 1 from `name` (GSI_GetY or GSI_GetDiscY) at t.
    void Stop(double t, const char* name) {
        s_.ThrowIfBridgeFailed(name, AtTail(t));
        const TextAnswer exception = s_.Exception();
        summary_.stopped = true;
        summary_.endTime = t;
        summary_.stopText = "the model asked to stop " + At(t) + " (GSI_GetException: code " +
                            std::to_string(exception.status) + ", \"" + PrintableText(exception.text) + "\")";
    }

    // After CVODE returns: a failure inside the right-hand side first.
    void CheckRhsOutcome(int flag, double reached) {
        if (failure_) std::rethrow_exception(failure_);
        ThrowIfStopSignal(At(reached));
        if (flag < 0 && !nonFiniteNote_.empty()) {
            throw HostError(nonFiniteCode_, nonFiniteNote_ + ": CVODE could not step past it");
        }
        nonFiniteNote_.clear();
    }

    void FinishStats(const Integrator* integrator) {
        if (integrator != nullptr) {
            summary_.steps = integrator->steps();
            summary_.rhsEvaluations = integrator->rhsEvaluations();
        }
    }

    GsiSession& s_;
    GsiLibrary& lib_;
    const InputSet& inputs_;
    const RunSettings& settings_;
    ResultsWriter& writer_;
    const int nu_, nx_;
    std::vector<double> u_, y_;
    double segmentEnd_ = kInfinity;
    double interval_ = 0.0;
    bool stopRequested_ = false;
    double stopTime_ = 0.0;
    long shortEvents_ = 0;
    std::exception_ptr failure_;
    std::string nonFiniteNote_;
    ExitCode nonFiniteCode_ = ExitCode::kLibrary;
    RunSummary summary_;
};

RunSummary Simulation::Run() {
    interval_ = settings_.interval > 0.0 ? settings_.interval : settings_.stopTime / 1000.0;
    // A stop time near the smallest double has no thousandth: one row at its end.
    if (!(interval_ > 0.0)) interval_ = settings_.stopTime;
    std::vector<double> x = s_.States(true, "at the start");

    double t = 0.0;
    const std::vector<double> breakpoints = inputs_.Breakpoints();
    auto nextBreak = std::upper_bound(breakpoints.begin(), breakpoints.end(), t);
    double tEvent = NextEvent(t);
    long gridIndex = 1;

    int_T status = 0;
    inputs_.Values(t, false, u_.data());
    KVO_CALL(lib_, GSI_GetY, t, u_.data(), x.data(), y_.data(), &status);
    Row(t, RowKind::kOutput, x);
    if (status != 0) {
        Stop(t, "GSI_GetY");
        return summary_;
    }

    std::unique_ptr<Integrator> integrator;
    if (nx_ > 0) integrator = std::make_unique<Integrator>(x, t, settings_.integrator, &Simulation::Rhs, this);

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
        segmentEnd_ = std::min({tEvent, nextBreak != breakpoints.end() ? *nextBreak : kInfinity,  // NOLINT(bugprone-narrowing-conversions)
                                settings_.stopTime});
        // A grid time a rounding step before the end of the segment is its end.
        const bool toGrid = nextGrid < segmentEnd_ && !Close(nextGrid, segmentEnd_);
        const double tout = toGrid ? nextGrid : segmentEnd_;
        if (integrator && tout > t && !Close(tout, t)) {
            int flag = 0;
            const double reached = integrator->Advance(tout, segmentEnd_, flag);
            CheckRhsOutcome(flag, reached);
            if (stopRequested_) {
                std::copy(integrator->state(), integrator->state() + nx_, x.begin());
                FinishStats(integrator.get());
                Stop(stopTime_, "GSI_GetY");
                return summary_;
            }
            integrator->Check(flag, "CVode", reached);
        }
        t = tout;
        if (integrator) std::copy(integrator->state(), integrator->state() + nx_, x.begin());
        progress.Update(t);

        bool reinit = false;
        inputs_.Values(t, false, u_.data());
        if (t == tEvent) {
            ++summary_.events;
            KVO_CALL(lib_, GSI_GetDiscY, t, u_.data(), x.data(), y_.data(), &status);
            if (status != 0) {
                Row(t, RowKind::kEvent, x);
                FinishStats(integrator.get());
                Stop(t, "GSI_GetDiscY");
                return summary_;
            }
            double trigger = -1.0;
            KVO_CALL(lib_, GSI_GetSensorTrigger, 0.0, &trigger, &status);
            RequireSuccess(status, "GSI_GetSensorTrigger", AtTail(t));
            if (std::isnan(trigger)) {
                throw HostError(ExitCode::kLibrary, "GSI_GetSensorTrigger returned NaN " + At(t));
            }
            Row(t, trigger > 0.0 ? RowKind::kRestart : RowKind::kEvent, x);
            if (trigger > 0.0) {
                int_T action = 0;
                KVO_CALL(lib_, GSI_GetUserAction, 0.0, &action, &status);
                RequireSuccess(status, "GSI_GetUserAction", AtTail(t));
                x = s_.States(true, At(t) + " after a restart");
                ++summary_.restarts;
                reinit = true;
            }
            tEvent = NextEvent(t);
        } else if (Close(nextGrid, t) || t == settings_.stopTime) {
            KVO_CALL(lib_, GSI_GetY, t, u_.data(), x.data(), y_.data(), &status);
            Row(t, RowKind::kOutput, x);
            if (status != 0) {
                FinishStats(integrator.get());
                Stop(t, "GSI_GetY");
                return summary_;
            }
        }
        if (nextBreak != breakpoints.end() && t >= *nextBreak) {
            nextBreak = std::upper_bound(breakpoints.begin(), breakpoints.end(), t);
            reinit = true;
        }
        if (reinit && integrator) {
            integrator->Restart(t, x);
            ++summary_.reinits;
        }
    }
    summary_.endTime = t;
    FinishStats(integrator.get());
    return summary_;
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
