// CVODE behind one class: BDF, Newton iteration, a dense linear solver, and
// every return value checked. Its statistics add up over restarts.
#ifndef KVO_SIM_INTEGRATOR_H
#define KVO_SIM_INTEGRATOR_H

#include <memory>
#include <string>
#include <vector>

namespace kvo {

struct IntegratorSettings {
    double rtol = 1e-6;
    double atol = 1e-10;
    long maxSteps = 100000;
};

class Integrator {
public:
    // The right-hand side: xdot = f(t, x). 0 success, > 0 a recoverable
    // failure (CVODE retries with a smaller step), < 0 stop.
    using Rhs = int (*)(double t, const double* x, double* xdot, void* context);

    // Starts at t0 from x0 (x0.size() states, at least one).
    Integrator(const std::vector<double>& x0, double t0, const IntegratorSettings& settings, Rhs rhs, void* context);
    ~Integrator();
    Integrator(const Integrator&) = delete;
    Integrator& operator=(const Integrator&) = delete;
    Integrator(Integrator&&) = delete;
    Integrator& operator=(Integrator&&) = delete;

    // Integrates to tout without passing tstop; returns the time reached.
    // Returns the CVODE flag in flag; throws HostError(kIntegrator) for a
    // failure unless the right-hand side asked to stop (flag then < 0).
    double Advance(double tout, double tstop, int& flag);
    // Throws HostError(kIntegrator) for a failed flag, naming call and t.
    void Check(int flag, const char* call, double t) const;
    // A fresh start at t from x: after an event with a restart or a jump of an input.
    void Restart(double t, const std::vector<double>& x);
    // The state as integrated.
    const double* state() const;

    // Steps and right-hand-side evaluations over every start.
    long steps() const;
    long rhsEvaluations() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvo

#endif  // KVO_SIM_INTEGRATOR_H
