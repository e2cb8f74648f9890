// A GSI library run forward in time: the host's calling order, CVODE between
// the stops, every discrete event handled where it falls. gsi-host simulate
// drives it from output row to output row, the FMU's Co-Simulation from
// communication point to communication point.
#ifndef KVO_SIM_STEPPER_H
#define KVO_SIM_STEPPER_H

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gsi_library.h"
#include "integrator.h"
#include "row_kind.h"
#include "run_error.h"

namespace kvo {

// The inputs over time. With leftLimit, the limit from below at a jump: the
// integrator evaluates a segment that ends at a jump without the value after it.
class InputSource {
public:
    virtual ~InputSource() = default;
    virtual void Values(double t, bool leftLimit, double* u) const = 0;
};

// The announcement of the next event (GSI_DeltaT), checked: the event must lie
// ahead, and a long run of nearly coincident events is an event storm.
class EventClock {
public:
    // timeScale: the run's length, up to 1 s, for the storm's measure.
    // announced: told t and dt of each announcement that is not a short one
    // on the way to a storm, after the storm check (the host refuses a run
    // that would write too many rows); may throw.
    using Check = std::function<void(double t, double dt)>;
    explicit EventClock(double timeScale, Check announced = {}) : timeScale_(timeScale), announced_(std::move(announced)) {}
    // Calls GSI_DeltaT at t and returns t + dt; throws HostError(kLibrary).
    double NextEvent(const GsiLibrary& lib, double t);

private:
    double timeScale_;
    Check announced_;
    long shortEvents_ = 0;
};

// The calls at a discrete event at t: GSI_GetDiscY (the outputs into y, then
// the discrete update), GSI_GetSensorTrigger, and with a restart pending
// GSI_GetUserAction, which acknowledges it, and GSI_GetX for the states the
// library restarts from. `point` is told the event before the restart
// changes x. Throws HostError(kLibrary) for a failed status.
struct EventResult {
    bool stopped = false;  // GSI_GetDiscY reported a stop request
    bool restart = false;  // x holds the library's new states
};
EventResult DiscreteEvent(GsiLibrary& lib, double t, const double* u, std::vector<double>& x, double* y,
                          const std::function<void(RowKind)>& point);

class Stepper {
public:
    enum class Outcome {
        kRunning,      // reached the time asked for
        kStopped,      // the model asked to stop, at stopTime()
        kInterrupted,  // interrupted() said so, at time()
    };
    struct Options {
        double timeScale = 1.0;  // for the event storm: the run's length, up to 1 s
        IntegratorSettings integrator;
        std::vector<double> breakpoints;        // sorted times where the inputs jump or kink
        std::function<void(RowKind)> point;     // each point of the run, with time(), u(), x(), y() as they are
        std::function<bool()> interrupted;      // asked inside the right-hand side and after each stretch
        EventClock::Check announced;            // each GSI_DeltaT announcement, checked
    };

    Stepper(GsiLibrary& lib, int nu, int ny, int nx, const InputSource& inputs, Options options);
    ~Stepper();
    Stepper(const Stepper&) = delete;
    Stepper& operator=(const Stepper&) = delete;
    Stepper(Stepper&&) = delete;
    Stepper& operator=(Stepper&&) = delete;

    // At t0: the states (GSI_GetX), the first event (GSI_DeltaT), the outputs
    // (GSI_GetY) and their point. kStopped when GSI_GetY asks to stop.
    Outcome Start(double t0);
    // Where the current stretch ends: the next event, the next breakpoint or
    // limit, whichever comes first.
    double SegmentEnd(double limit) const;
    // Integrates from time() to tout, stopping exactly at segmentEnd
    // (SegmentEnd of some limit, tout <= segmentEnd); then at an event the
    // event's calls and point, else with outputPoint GSI_GetY and its point.
    // Throws HostError: kLibrary for the library, kIntegrator for CVODE.
    Outcome AdvanceTo(double tout, double segmentEnd, bool outputPoint);
    // The inputs jumped at time() (set anew from outside): the integrator
    // starts afresh there.
    void InputsChanged();
    // GSI_GetY at time() with the inputs there and the current states. false: a stop request.
    bool Outputs();

    double time() const { return t_; }
    double nextEvent() const { return tEvent_; }
    double stopTime() const { return stopTime_; }
    // The export whose status 1 stopped the run: GSI_GetY or GSI_GetDiscY.
    const char* stopExport() const { return stopExport_; }
    const std::vector<double>& u() const { return u_; }
    const std::vector<double>& x() const { return x_; }
    const std::vector<double>& y() const { return y_; }
    long events() const { return events_; }
    long restarts() const { return restarts_; }
    long reinits() const { return reinits_; }
    long steps() const;
    long rhsEvaluations() const;

private:
    static int Rhs(double t, const double* x, double* xdot, void* self);
    int EvaluateRhs(double t, const double* x, double* xdot) noexcept;
    void Point(RowKind kind) const;
    void Reinitialize();

    GsiLibrary& lib_;
    const InputSource& inputs_;
    Options options_;
    const int nx_;
    std::vector<double> u_, x_, y_;
    std::unique_ptr<Integrator> integrator_;
    EventClock clock_;
    std::vector<double>::const_iterator nextBreak_;
    double t_ = 0.0;
    double tEvent_ = 0.0;
    double segmentEnd_ = 0.0;
    bool stopRequested_ = false;
    double stopTime_ = 0.0;
    const char* stopExport_ = "GSI_GetY";
    long events_ = 0, restarts_ = 0, reinits_ = 0;
    std::exception_ptr failure_;
    std::string nonFiniteNote_;
    ExitCode nonFiniteCode_ = ExitCode::kLibrary;
};

}  // namespace kvo

#endif  // KVO_SIM_STEPPER_H
