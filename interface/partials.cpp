// Linearisation by central differences through the evaluation calls.
#include <initializer_list>
#include <new>
#include <type_traits>

#include "gsi_exports.h"
#include "interface_state.h"

namespace iface {

real_T* AllocateRealsFromHeap(std::size_t n) { return new (std::nothrow) real_T[n]{}; }

RealAllocator AllocateReals = AllocateRealsFromHeap;

}  // namespace iface

namespace {
// One absolute step for every state and input, not scaled by the variable.
constexpr real_T kDelta = 1e-9;

constexpr int kWorkVectors = 4;
enum WorkVector { kOutputsPlus, kOutputsMinus, kDerivativesPlus, kDerivativesMinus };

PartialSlot* SelectedSlot(char which) {
    switch (which) {
        case 'A': case 'a': return &Interface.partialA;
        case 'B': case 'b': return &Interface.partialB;
        case 'C': case 'c': return &Interface.partialC;
        case 'D': case 'd': return &Interface.partialD;
        default: return nullptr;
    }
}

void Release(real_T*& block) {
    delete[] block;
    block = nullptr;
}

// Blocks computed but never handed out are released when the library is
// unloaded (or the process ends), so a load leaves nothing behind. A separate
// object, so that InterfaceState itself stays trivially destructible.
struct HeldBlocksAtUnload {
    HeldBlocksAtUnload() = default;
    HeldBlocksAtUnload(const HeldBlocksAtUnload&) = delete;
    HeldBlocksAtUnload& operator=(const HeldBlocksAtUnload&) = delete;
    HeldBlocksAtUnload(HeldBlocksAtUnload&&) = delete;
    HeldBlocksAtUnload& operator=(HeldBlocksAtUnload&&) = delete;
    ~HeldBlocksAtUnload() {
        for (PartialSlot* slot : {&Interface.partialA, &Interface.partialB, &Interface.partialC, &Interface.partialD}) {
            Release(slot->block);
            slot->count = 0;
        }
    }
};
HeldBlocksAtUnload heldBlocksAtUnload;

// Perturbs entry i of v by +delta and then by -delta (from the +delta value,
// in two subtractions), evaluating outputs then derivatives at each point, and
// writes the central differences into the columns of the two blocks. The entry
// is given back exactly the value it had on entry. Counts are int_T or Known.
// (The blocks are written through an index that depends on the count's type,
// which the const-parameter check does not see.)
template <class Nx, class Ny>
void PerturbColumn(real_T t, real_T* u, real_T* x, real_T* v, int_T i, real_T* const work[kWorkVectors],
                   real_T* derivBlock, Nx nx, real_T* outBlock, Ny ny,  // NOLINT(readability-non-const-parameter)
                   int_T* status) {
    const real_T saved = v[i];
    v[i] = v[i] + kDelta;
    iface::GetY(t, u, x, work[kOutputsPlus], status);
    iface::GetDX(t, u, x, work[kDerivativesPlus], status);
    v[i] = v[i] - kDelta;
    v[i] = v[i] - kDelta;
    iface::GetY(t, u, x, work[kOutputsMinus], status);
    iface::GetDX(t, u, x, work[kDerivativesMinus], status);
    v[i] = saved;
    for (int_T j = 0; j < nx; ++j) {
        derivBlock[j + i * nx] = (work[kDerivativesPlus][j] - work[kDerivativesMinus][j]) / (kDelta + kDelta);
    }
    for (int_T j = 0; j < ny; ++j) {
        outBlock[j + i * ny] = (work[kOutputsPlus][j] - work[kOutputsMinus][j]) / (kDelta + kDelta);
    }
}

// Outputs before derivatives at every point: the derivatives step uses the
// force that the outputs step computed.
template <class Nx, class Nu, class Ny>
void PerturbAll(real_T t, real_T* u, real_T* x, real_T* const work[kWorkVectors], Nx nx, Nu nu, Ny ny,
                int_T* status) {
    for (int_T i = 0; i < nx; ++i) {
        PerturbColumn(t, u, x, x, i, work, Interface.partialA.block, nx, Interface.partialC.block, ny, status);
    }
    for (int_T i = 0; i < nu; ++i) {
        PerturbColumn(t, u, x, u, i, work, Interface.partialB.block, nx, Interface.partialD.block, ny, status);
    }
}

struct SlotNeed {
    PartialSlot* slot;
    std::size_t count;
    bool allocate;
};

// Computes A, B, C and D into the slots. Returns false, with every slot as it
// was and nothing computed, when an allocation fails.
bool ComputePartials(real_T t, real_T* u, real_T* x, int_T nx, int_T nu, int_T ny, int_T* status) {
    const auto n = [](int_T rows, int_T cols) { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); };
    SlotNeed needs[4] = {{&Interface.partialA, n(nx, nx), nx != 0},
                         {&Interface.partialB, n(nx, nu), nx != 0},
                         {&Interface.partialC, n(ny, nx), nx != 0},
                         {&Interface.partialD, n(ny, nu), true}};
    int_T m = nx;
    if (nu > m) m = nu;
    if (ny > m) m = ny;

    // Allocate everything first, so that a failure leaves no slot half-filled.
    real_T* fresh[4] = {};
    real_T* work[kWorkVectors] = {};
    bool ok = true;
    for (int k = 0; k < 4 && ok; ++k) {
        if (needs[k].allocate && needs[k].slot->block == nullptr) {
            fresh[k] = iface::AllocateReals(needs[k].count);
            ok = fresh[k] != nullptr;
        }
    }
    for (int k = 0; k < kWorkVectors && ok; ++k) {
        work[k] = iface::AllocateReals(static_cast<std::size_t>(m));
        ok = work[k] != nullptr;
    }
    if (!ok) {
        for (real_T*& block : fresh) Release(block);
        for (real_T*& vector : work) Release(vector);
        return false;
    }
    for (int k = 0; k < 4; ++k) {
        if (fresh[k] != nullptr) *needs[k].slot = PartialSlot{fresh[k], needs[k].count};
    }

    if (nx == kNumStates && nu == kNumInputs && ny == kNumOutputs) {
        using iface::Known;
        PerturbAll(t, u, x, work, Known<kNumStates>{}, Known<kNumInputs>{}, Known<kNumOutputs>{}, status);
    } else {
        PerturbAll(t, u, x, work, nx, nu, ny, status);
    }

    for (real_T*& vector : work) Release(vector);
    return true;
}
}  // namespace

GSI_API void GSI_CALL GSI_GetPartials(real_T t, real_T* u, real_T* x, real_T* matrix, char which, int_T compute,
                                      int_T* status) {
    if (!iface::RequireStarted(status)) return;  // nothing to linearise before the run starts
    int_T nx = 0;
    int_T nu = 0;
    int_T ny = 0;
    iface::GetNumX(&nx, status);
    iface::GetNumU(&nu, status);
    iface::GetNumY(&ny, status);

    // The inner evaluations are minor steps.
    const bool restoreMajor = Model.timing->majorTimeStep == 1;
    if (restoreMajor) Model.timing->majorTimeStep = 0;

    bool ok = true;
    if (compute != 0) ok = ComputePartials(t, u, x, nx, nu, ny, status);

    // Each matrix is handed out once per computation. After a failed
    // allocation nothing is handed out: the held blocks may be stale.
    if (ok) {
        PartialSlot* const slot = SelectedSlot(which);
        if (slot != nullptr && slot->block != nullptr) {
            for (std::size_t k = 0; k < slot->count; ++k) matrix[k] = slot->block[k];
            Release(slot->block);
            slot->count = 0;
        }
    }

    *status = ok ? kStatusOk : kStatusFailed;
    if (restoreMajor) Model.timing->majorTimeStep = 1;
}
