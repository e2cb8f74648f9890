/*
 * Drives CVODE over a state vector that this class owns. The constructor builds the solver in the
 * order CVODE needs; after that Advance moves the state forward and Restart overwrites it and
 * begins anew at a given time. CVODE calls back into Impl through a plain pointer, for the
 * right-hand side and for its error texts, so Impl must stay at one address for as long as the
 * solver lives. Check turns a negative flag into a HostError that carries the last error text.
 */
#include "integrator.h"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_config.h>
#include <sundials/sundials_context.hpp>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "run_error.h"
#include "sim_text.h"

namespace kvo {
namespace {

// CVodeFree wants the address of the pointer and clears it, so it gets that of the local copy.
struct CvodeDeleter {
    void operator()(void* mem) const { CVodeFree(&mem); }
};
struct VectorDeleter {
    void operator()(N_Vector v) const { N_VDestroy(v); }
};
struct MatrixDeleter {
    void operator()(SUNMatrix m) const { SUNMatDestroy(m); }
};
struct SolverDeleter {
    void operator()(SUNLinearSolver s) const { SUNLinSolFree(s); }
};

}  // namespace

// Members are destroyed in reverse order, so context must stay first: the vector, matrix and
// solvers were created in it and have to go before it.
struct Integrator::Impl {
    sundials::Context context;
    std::unique_ptr<std::remove_pointer_t<N_Vector>, VectorDeleter> x;
    std::unique_ptr<void, CvodeDeleter> cvode;
    std::unique_ptr<std::remove_pointer_t<SUNMatrix>, MatrixDeleter> jacobian;
    std::unique_ptr<std::remove_pointer_t<SUNLinearSolver>, SolverDeleter> solver;
    Rhs rhs = nullptr;
    void* rhsContext = nullptr;
    std::string message;  // CVODE's last error text
    long stepsBefore = 0, rhsBefore = 0;  // over the starts before the current one

    // self is the Impl given to CVodeSetUserData. The result of rhs goes back unchanged, so its
    // sign keeps its meaning for CVODE.
    static int Evaluate(sunrealtype t, N_Vector x, N_Vector xdot, void* self) {
        auto* impl = static_cast<Impl*>(self);
        return impl->rhs(t, N_VGetArrayPointer(x), N_VGetArrayPointer(xdot), impl->rhsContext);
    }

    // CVODE's error texts, kept for the message of a failure instead of
    // being printed. SUNDIALS 7 moved the handler to the context.
#if SUNDIALS_VERSION_MAJOR >= 7
    static void OnError(int /*line*/, const char* function, const char* /*file*/, const char* text, SUNErrCode code,
                        void* self, SUNContext /*context*/) {
        // Negative codes are errors; warnings are positive and dropped.
        if (code < 0) static_cast<Impl*>(self)->message = std::string("CVODE ") + function + ": " + text;
    }
#else
    static void OnError(int code, const char* module, const char* function, char* text, void* self) {
        if (code < 0) static_cast<Impl*>(self)->message = std::string(module) + " " + function + ": " + text;
    }
#endif
};

Integrator::Integrator(const std::vector<double>& x0, double t0, const IntegratorSettings& settings, Rhs rhs,
                       void* context)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.rhs = rhs;
    m.rhsContext = context;
    const auto length = static_cast<sunindextype>(x0.size());
    m.x.reset(N_VNew_Serial(length, m.context));
    if (!m.x) throw HostError(ExitCode::kMemory, "cannot allocate the state vector");
    std::copy(x0.begin(), x0.end(), N_VGetArrayPointer(m.x.get()));
    m.cvode.reset(CVodeCreate(CV_BDF, m.context));
    if (!m.cvode) throw HostError(ExitCode::kIntegrator, "CVodeCreate failed");
    void* mem = m.cvode.get();
#if SUNDIALS_VERSION_MAJOR >= 7
    // Removes the default handler, which prints, before adding the one that stores the text.
    SUNContext_ClearErrHandlers(m.context);
    SUNContext_PushErrHandler(m.context, Impl::OnError, &m);
#else
    // Set before CVodeInit, so that the text of a failure there is caught as well.
    Check(CVodeSetErrHandlerFn(mem, Impl::OnError, &m), "CVodeSetErrHandlerFn", t0);
#endif
    Check(CVodeInit(mem, Impl::Evaluate, t0, m.x.get()), "CVodeInit", t0);
    Check(CVodeSetUserData(mem, &m), "CVodeSetUserData", t0);
    Check(CVodeSStolerances(mem, settings.rtol, settings.atol), "CVodeSStolerances", t0);
    Check(CVodeSetMaxNumSteps(mem, settings.maxSteps), "CVodeSetMaxNumSteps", t0);
    // No Jacobian function is set, so CVODE fills this matrix by difference quotients of the
    // right-hand side.
    m.jacobian.reset(SUNDenseMatrix(length, length, m.context));
    if (!m.jacobian) throw HostError(ExitCode::kMemory, "cannot allocate the dense Jacobian");
    m.solver.reset(SUNLinSol_Dense(m.x.get(), m.jacobian.get(), m.context));
    if (!m.solver) throw HostError(ExitCode::kMemory, "cannot allocate the dense linear solver");
    Check(CVodeSetLinearSolver(mem, m.solver.get(), m.jacobian.get()), "CVodeSetLinearSolver", t0);
}

Integrator::~Integrator() = default;

void Integrator::Check(int flag, const char* call, double t) const {
    // Positive flags are no failures: CVODE uses them for such things as reaching the stop time.
    if (flag >= 0) return;
    char* name = CVodeGetReturnFlagName(flag);
    std::string text = "integrator failure at t = " + ExactNumber(t) + ": " + call + " returned " +
                       (name != nullptr ? name : "?") + " (" + std::to_string(flag) + ")";
    // The name was allocated for the caller to free; free accepts null.
    std::free(name);
    if (!impl_->message.empty()) text += ": " + impl_->message;
    throw HostError(ExitCode::kIntegrator, text);
}

double Integrator::Advance(double tout, double tstop, int& flag) {
    void* mem = impl_->cvode.get();
    double reached = tout;
    // Set before each call, because CVODE drops a stop time once it has reached it. If this fails,
    // nothing is integrated and the returned time is just tout, so flag has to be looked at first.
    flag = CVodeSetStopTime(mem, tstop);
    if (flag < 0) return reached;
    flag = CVode(mem, tout, impl_->x.get(), &reached, CV_NORMAL);
    return reached;
}

void Integrator::Restart(double t, const std::vector<double>& x) {
    // Saved before CVodeReInit sets CVODE's counters to zero. steps() already includes earlier
    // starts, hence assignment: 120 steps, a restart and 30 more give 150.
    impl_->stepsBefore = steps();
    impl_->rhsBefore = rhsEvaluations();
    // The vector keeps its first length, so x must have as many states as x0 had. Tolerances and
    // the linear solver stay in force.
    std::copy(x.begin(), x.end(), N_VGetArrayPointer(impl_->x.get()));
    Check(CVodeReInit(impl_->cvode.get(), t, impl_->x.get()), "CVodeReInit", t);
}

// Points into the vector that Advance and Restart overwrite; copy the values to keep them.
const double* Integrator::state() const { return N_VGetArrayPointer(impl_->x.get()); }

long Integrator::steps() const {
    long n = 0;
    CVodeGetNumSteps(impl_->cvode.get(), &n);
    return impl_->stepsBefore + n;
}

long Integrator::rhsEvaluations() const {
    long n = 0;
    CVodeGetNumRhsEvals(impl_->cvode.get(), &n);
    return impl_->rhsBefore + n;
}

}  // namespace kvo
