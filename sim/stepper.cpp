/*
 * Runs a library forward in time by alternating stretches of CVODE integration with the calls due
 * where a stretch ends. After Start the caller takes SegmentEnd and hands it to AdvanceTo, which
 * integrates, deals with an event or an output point, and restarts the integrator after a jump.
 * During a stretch CVODE calls back into EvaluateRhs, which leaves exceptions, stop requests and
 * notes on non-finite values in members for AdvanceTo to read once CVODE has returned.
 */
#include "stepper.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "export_scope.h"
#include "library_calls.h"
#include "sim_text.h"

namespace kvo {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// An event less than this share of the time scale (the time itself, or the
// run's length up to 1 s) after the one before counts towards an event storm;
// this many of them in a row end the run.
constexpr double kStormShare = 1e-10;
constexpr long kStormLength = 1000;

std::string At(double t) { return "at t = " + ExactNumber(t); }
// The same as the tail of a message: " at t = 0.5".
std::string AtTail(double t) { return " " + At(t); }

}  // namespace

double EventClock::NextEvent(const GsiLibrary& lib, double t) {
    double dt = 0.0;
    int_T status = 0;
    KVO_CALL(lib, GSI_DeltaT, t, &dt, &status);
    RequireSuccess(status, "GSI_DeltaT", AtTail(t));
    // An infinite dt is refused along with NaN, zero and negative ones, so each announcement has
    // to name a definite time.
    if (!std::isfinite(dt) || !(dt > 0.0)) {
        throw HostError(ExitCode::kLibrary,
                        "GSI_DeltaT " + At(t) + " announced dt = " + ExactNumber(dt) + ": the next event must lie ahead");
    }
    // t is the time the library was told, so t + dt is the time it announced.
    const double next = t + dt;
    // A positive dt can still vanish in the sum: near t = 1e6 neighbouring doubles lie about
    // 1.2e-10 apart, so dt = 1e-11 gives next == t and the run would never leave this event.
    if (!(next > t)) {
        throw HostError(ExitCode::kLibrary, "GSI_DeltaT " + At(t) + " announced dt = " + ExactNumber(dt) +
                                                ", too small to move time on (t + dt == t)");
    }
    // With timeScale_ = 1 a gap is short below 1e-10 s at t = 0 and below 1e-8 s at t = 100;
    // timeScale_ keeps the limit from shrinking to zero around t = 0.
    const double scale = std::max(std::abs(t), timeScale_);
    shortEvents_ = dt < kStormShare * scale ? shortEvents_ + 1 : 0;
    if (shortEvents_ >= kStormLength) {
        throw HostError(ExitCode::kLibrary, "event storm: GSI_DeltaT announced " + std::to_string(kStormLength) +
                                                " events in a row less than " + ExactNumber(kStormShare * scale) +
                                                " s apart (dt = " + ExactNumber(dt) + AtTail(t) + ")");
    }
    // Short events on the way to a storm are the storm check's to judge.
    if (announced_ && shortEvents_ == 0) announced_(t, dt);
    return next;
}

EventResult DiscreteEvent(GsiLibrary& lib, double t, const double* u, std::vector<double>& x, double* y,
                          const std::function<void(RowKind)>& point) {
    EventResult result;
    int_T status = 0;
    KVO_CALL(lib, GSI_GetDiscY, t, u, x.data(), y, &status);
    // Any nonzero status is taken as a stop request. The point is still told, so the last outputs
    // are not lost, but trigger and action are no longer asked for.
    if (status != 0) {
        if (point) point(RowKind::kEvent);
        result.stopped = true;
        return result;
    }
    // Starts below zero, so a successful call that leaves it unwritten means no restart.
    double trigger = -1.0;
    KVO_CALL(lib, GSI_GetSensorTrigger, 0.0, &trigger, &status);
    RequireSuccess(status, "GSI_GetSensorTrigger", AtTail(t));
    // NaN > 0.0 is false, so without this check a NaN would pass for "no restart".
    if (std::isnan(trigger)) throw HostError(ExitCode::kLibrary, "GSI_GetSensorTrigger returned NaN " + At(t));
    result.restart = trigger > 0.0;
    if (point) point(result.restart ? RowKind::kRestart : RowKind::kEvent);
    if (result.restart) {
        int_T action = 0;
        KVO_CALL(lib, GSI_GetUserAction, 0.0, &action, &status);
        RequireSuccess(status, "GSI_GetUserAction", AtTail(t));
        // x must come in with its full length, since its size says how many states to read back.
        x = ReadStates(lib, static_cast<int>(x.size()), true, At(t) + " after a restart");
    }
    return result;
}

// options_ is declared before clock_ and nextBreak_ and so is ready when they read it. nextBreak_
// points into options_.breakpoints, which must not change afterwards. lib and inputs are kept by
// reference and must outlive the Stepper; x_ stays empty until Start.
Stepper::Stepper(GsiLibrary& lib, int nu, int ny, int nx, const InputSource& inputs, Options options)
    : lib_(lib),
      inputs_(inputs),
      options_(std::move(options)),
      nx_(nx),
      u_(static_cast<std::size_t>(nu)),
      y_(static_cast<std::size_t>(ny)),
      clock_(options_.timeScale, options_.announced),
      nextBreak_(options_.breakpoints.end()),
      segmentEnd_(kInfinity) {}

Stepper::~Stepper() = default;

int Stepper::Rhs(double t, const double* x, double* xdot, void* self) {
    return static_cast<Stepper*>(self)->EvaluateRhs(t, x, xdot);
}

// Outputs first, then derivatives, with the same time, inputs and states:
// the library's derivatives reuse what its outputs step computed.
int Stepper::EvaluateRhs(double t, const double* x, double* xdot) noexcept {
    // CVODE reads 0 as success, a positive value as "try a smaller step" and a negative one as the
    // end of the integration. interrupted() must not throw, as it is called outside the try block
    // of a noexcept method.
    if (options_.interrupted && options_.interrupted()) return -1;
    for (int i = 0; i < nx_; ++i) {
        if (!std::isfinite(x[i])) {
            // CVODE's own trial state: its failure if a smaller step does not help.
            nonFiniteNote_ = "CVODE tried " + SignalLabel('x', i) + " = " + ExactNumber(x[i]) + AtTail(t);
            nonFiniteCode_ = ExitCode::kIntegrator;
            return 1;
        }
    }
    try {
        // With a jump at 0.5 and a stretch ending there, an evaluation at t = 0.5 gets the value
        // before the jump; AdvanceTo then asks for the value after it.
        inputs_.Values(t, t >= segmentEnd_, u_.data());
        int_T status = 0;
        KVO_CALL(lib_, GSI_GetY, t, u_.data(), x, y_.data(), &status);
        if (status != 0) {
            stopRequested_ = true;
            // This is the time CVODE was trying, which need not be the end of a completed step.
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
        // An exception must not unwind through CVODE's C code, so it is kept here and thrown again
        // in AdvanceTo.
        failure_ = std::current_exception();
        return -1;
    }
}

void Stepper::Point(RowKind kind) const {
    if (options_.point) options_.point(kind);
}

Stepper::Outcome Stepper::Start(double t0) {
    t_ = t0;
    x_ = ReadStates(lib_, nx_, true, "at the start");
    const std::vector<double>& breaks = options_.breakpoints;
    // upper_bound passes over a breakpoint at t0 itself: with breaks 0, 1, 2 and t0 = 0 the next
    // one is 1.
    nextBreak_ = std::upper_bound(breaks.begin(), breaks.end(), t_);
    tEvent_ = clock_.NextEvent(lib_, t_);
    inputs_.Values(t_, false, u_.data());
    const bool running = Outputs();
    Point(RowKind::kOutput);
    if (!running) {
        stopTime_ = t_;
        return Outcome::kStopped;
    }
    // Without states there is no integrator: AdvanceTo then just moves t_ from stop to stop, and
    // the step counts stay 0.
    if (nx_ > 0) integrator_ = std::make_unique<Integrator>(x_, t_, options_.integrator, &Stepper::Rhs, this);
    return Outcome::kRunning;
}

double Stepper::SegmentEnd(double limit) const {
    const double nextBreak = nextBreak_ != options_.breakpoints.end() ? *nextBreak_ : kInfinity;  // NOLINT(bugprone-narrowing-conversions): double to double
    return std::min({tEvent_, nextBreak, limit});
}

// Fetches the inputs anew because EvaluateRhs writes its trial values into the same u_ and y_.
bool Stepper::Outputs() {
    inputs_.Values(t_, false, u_.data());
    int_T status = 0;
    KVO_CALL(lib_, GSI_GetY, t_, u_.data(), x_.data(), y_.data(), &status);
    return status == 0;
}

Stepper::Outcome Stepper::AdvanceTo(double tout, double segmentEnd, bool outputPoint) {
    segmentEnd_ = segmentEnd;
    // The measure is relative: at t_ = 1000 a gap up to 1e-9 s is not integrated and t_ just moves
    // to tout, while from t_ = 0 any positive tout is.
    const auto close = [](double a, double b) {
        return std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b));
    };
    if (integrator_ && tout > t_ && !close(tout, t_)) {
        int flag = 0;
        const double reached = integrator_->Advance(tout, segmentEnd, flag);
        // A failure inside the right-hand side first.
        if (failure_) std::rethrow_exception(failure_);
        // An interruption makes EvaluateRhs return -1, which would pass for a CVODE failure
        // further down, so it is asked about before the flag is judged. interrupted() therefore
        // has to keep saying true once it has.
        if (options_.interrupted && options_.interrupted()) {
            t_ = reached;
            return Outcome::kInterrupted;
        }
        if (flag < 0 && !nonFiniteNote_.empty()) {
            throw HostError(nonFiniteCode_, nonFiniteNote_ + ": CVODE could not step past it");
        }
        // Forgets a bad value that CVODE got past with a smaller step, so that it is not blamed
        // for a failure in a later stretch.
        nonFiniteNote_.clear();
        if (stopRequested_) {
            std::copy(integrator_->state(), integrator_->state() + nx_, x_.begin());
            return Outcome::kStopped;
        }
        integrator_->Check(flag, "CVode", reached);
    }
    t_ = tout;
    if (integrator_) std::copy(integrator_->state(), integrator_->state() + nx_, x_.begin());

    bool reinit = false;
    inputs_.Values(t_, false, u_.data());
    // The exact comparison works because SegmentEnd returns tEvent_ unchanged and t_ is set to
    // tout, not to the time CVODE reports. An event also takes the place of an output point due at
    // the same time.
    if (t_ == tEvent_) {
        ++events_;
        const EventResult event = DiscreteEvent(lib_, t_, u_.data(), x_, y_.data(), [this](RowKind kind) { Point(kind); });
        if (event.stopped) {
            stopTime_ = t_;
            stopExport_ = "GSI_GetDiscY";
            return Outcome::kStopped;
        }
        if (event.restart) {
            ++restarts_;
            reinit = true;
        }
        tEvent_ = clock_.NextEvent(lib_, t_);
    } else if (outputPoint) {
        const bool running = Outputs();
        Point(RowKind::kOutput);
        if (!running) {
            stopTime_ = t_;
            return Outcome::kStopped;
        }
    }
    const std::vector<double>& breaks = options_.breakpoints;
    if (nextBreak_ != breaks.end() && t_ >= *nextBreak_) {
        // Moves past repeated breakpoints at once: with 1, 1, 2 and t_ = 1 the next is 2, with a
        // single restart.
        nextBreak_ = std::upper_bound(breaks.begin(), breaks.end(), t_);
        reinit = true;
    }
    // Comes last, so that the integrator starts from the states the event left in x_, and once
    // even if an event and a breakpoint coincide.
    if (reinit) Reinitialize();
    return Outcome::kRunning;
}

void Stepper::InputsChanged() { Reinitialize(); }

void Stepper::Reinitialize() {
    if (!integrator_) return;
    integrator_->Restart(t_, x_);
    ++reinits_;
}

long Stepper::steps() const { return integrator_ ? integrator_->steps() : 0; }
long Stepper::rhsEvaluations() const { return integrator_ ? integrator_->rhsEvaluations() : 0; }

}  // namespace kvo
