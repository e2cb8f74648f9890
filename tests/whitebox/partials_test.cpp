// Linearisation: the slots, a failing allocation, the step flag and the
// storage the inner evaluations leave behind.
#include <cstddef>
#include <new>

#include "static_state.h"

namespace {

// Every block the library releases with delete[], while a test watches.
struct ReleaseLog {
    bool watching = false;
    int count = 0;
    const void* released[64] = {};
};
ReleaseLog releases;

void NoteRelease(void* p) {
    if (releases.watching && p != nullptr && releases.count < 64) releases.released[releases.count++] = p;
}

}  // namespace

// The library frees its blocks with delete[]: the array forms below note the
// pointer and hand the memory to the single-object forms, for both ways.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete[](void* p) noexcept {
    NoteRelease(p);
    ::operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    NoteRelease(p);
    ::operator delete(p);
}

namespace kvo {
namespace {

constexpr real_T kDelta = 1e-9;

// Hands out heap blocks, but fails the failAt-th request (counting from 1).
struct AllocationLog {
    int failAt = 0;
    int requests = 0;
    int handedCount = 0;
    real_T* handed[16] = {};
};
AllocationLog allocations;

real_T* FailingAllocator(std::size_t n) {
    ++allocations.requests;
    if (allocations.requests == allocations.failAt) return nullptr;
    real_T* const block = iface::AllocateRealsFromHeap(n);
    if (allocations.handedCount < 16) allocations.handed[allocations.handedCount++] = block;
    return block;
}

bool WasReleased(const void* p) {
    for (int k = 0; k < releases.count; ++k) {
        if (releases.released[k] == p) return true;
    }
    return false;
}

// A memory checker that brings its own operator delete[] (valgrind does)
// bypasses the replacement above; the checker then reports what is not freed.
bool ReleasesAreSeen() {
    static const bool seen = [] {
        releases = ReleaseLog{};
        releases.watching = true;
        real_T* const probe = iface::AllocateRealsFromHeap(1);
        // Called through a pointer, as the library's code calls it: not inlined.
        void (*volatile release)(void*) noexcept = &::operator delete[];
        release(probe);
        const bool noted = WasReleased(probe);
        releases = ReleaseLog{};
        return noted;
    }();
    return seen;
}

// A computing call whose failAt-th allocation fails: it reports 1, asks for
// nothing more, frees all it was given and writes no matrix.
void ComputeFailingAt(int failAt, real_T t, real_T* u, real_T* x, char which) {
    const bool checkReleases = ReleasesAreSeen();
    allocations = AllocationLog{};
    allocations.failAt = failAt;
    releases = ReleaseLog{};
    releases.watching = true;
    iface::AllocateReals = FailingAllocator;
    real_T matrix[4] = {-1.0, -1.0, -1.0, -1.0};
    int_T status = 7;
    GSI_GetPartials(t, u, x, matrix, which, 1, &status);
    iface::AllocateReals = iface::AllocateRealsFromHeap;
    releases.watching = false;

    EXPECT_EQ(status, 1);
    EXPECT_EQ(allocations.requests, failAt);
    if (checkReleases) {
        for (int k = 0; k < allocations.handedCount; ++k) EXPECT_TRUE(WasReleased(allocations.handed[k])) << k;
    }
    for (real_T v : matrix) EXPECT_EQ(v, -1.0);
}

PartialSlot* const kSlots[4] = {&Interface.partialA, &Interface.partialB, &Interface.partialC, &Interface.partialD};

TEST_F(AtLoad, FailedAllocationWritesNothingAndReportsOne) {
    // With every slot empty a computation asks for A, B, C, D and four work vectors.
    for (int failAt = 1; failAt <= 8; ++failAt) {
        SCOPED_TRACE(failAt);
        ResetToLoad();
        GSI_Initialize(&status);
        real_T u[4] = {0.5, 0.1, 1.0, 0.5}, x[1] = {0.5};
        ModelInputs[2] = 3.0;
        ComputeFailingAt(failAt, 0.7, u, x, 'A');
        for (PartialSlot* slot : kSlots) EXPECT_EQ(slot->block, nullptr);
        EXPECT_EQ(Bits(u[0]), Bits(0.5));
        EXPECT_EQ(Bits(u[1]), Bits(0.1));
        EXPECT_EQ(Bits(u[2]), Bits(1.0));
        EXPECT_EQ(Bits(u[3]), Bits(0.5));
        EXPECT_EQ(Bits(x[0]), Bits(0.5));
        // Nothing was evaluated: no model time, no inputs taken.
        EXPECT_EQ(Bits(TaskTimes[0]), Bits(0.0));
        EXPECT_EQ(ModelInputs[2], 3.0);
        EXPECT_EQ(Timing.majorTimeStep, 1);

        real_T u0[4] = {}, x0[1] = {}, b[4] = {};
        status = 7;
        GSI_GetPartials(0.0, u0, x0, b, 'B', 1, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(b[1], -8.0);
        EXPECT_EQ(b[3], -0.033);
    }
}

TEST_F(StartedRun, FailedAllocationLeavesHeldMatricesAsTheyWere) {
    real_T u[4] = {}, x[1] = {0.0}, unused[4];
    GSI_GetPartials(0.0, u, x, unused, 'E', 1, &status);
    real_T* held[4];
    for (int k = 0; k < 4; ++k) {
        held[k] = kSlots[k]->block;
        ASSERT_NE(held[k], nullptr);
    }
    const real_T b1 = Interface.partialB.block[1];

    // Only the four work vectors are asked for now.
    for (int failAt = 1; failAt <= 4; ++failAt) {
        SCOPED_TRACE(failAt);
        const real_T p[2] = {-0.033, -4.0};  // would change B, were anything computed
        GSI_SetParameters(2, p, &status);
        ComputeFailingAt(failAt, 0.0, u, x, 'B');
        for (int k = 0; k < 4; ++k) EXPECT_EQ(kSlots[k]->block, held[k]);
        EXPECT_EQ(Interface.partialB.block[1], b1);
    }
    real_T b[4] = {};
    GSI_GetPartials(0.0, u, x, b, 'B', 0, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(b[1], -8.0);
}

TEST_F(StartedRun, StepFlagIsRestoredOnlyFromOne) {
    for (int_T flag : {1, 0, 2}) {
        for (int_T compute : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "flag " << flag << ", compute " << compute);
            real_T u[4] = {}, x[1] = {}, matrix[4];
            Timing.majorTimeStep = flag;
            GSI_GetPartials(0.0, u, x, matrix, 'A', compute, &status);
            EXPECT_EQ(Timing.majorTimeStep, flag);
        }
    }
}

// The counts size what is allocated and which vector is left perturbed.
TEST_F(StartedRun, SlotsAndLeftoversFollowTheCounts) {
    struct Case {
        const char* label;
        int_T nx;
        int_T nu;
        bool abc;             // A, B and C allocated
        std::size_t dCount;   // entries of D
        real_T input3;        // ModelInputs[3] afterwards
        real_T state;         // ContinuousStates[0] afterwards
    };
    const real_T u3 = 0.25, x0 = 0.125;
    const Case kCases[] = {
        {"all", 1, 4, true, 4, ((u3 + kDelta) - kDelta) - kDelta, x0},
        {"no inputs", 1, 0, true, 0, 0.0, ((x0 + kDelta) - kDelta) - kDelta},
        {"no states", 0, 4, false, 4, ((u3 + kDelta) - kDelta) - kDelta, 0.0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        ResetToLoad();
        GSI_Initialize(&status);
        Model.sizes.continuousStateCount = c.nx;
        Model.sizes.inputCount = c.nu;
        real_T u[4] = {1.0, 2.0, 3.0, u3}, x[1] = {x0}, unused[4];
        GSI_GetPartials(0.375, u, x, unused, 'E', 1, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Interface.partialA.block != nullptr, c.abc);
        EXPECT_EQ(Interface.partialB.block != nullptr, c.abc);
        EXPECT_EQ(Interface.partialC.block != nullptr, c.abc);
        ASSERT_NE(Interface.partialD.block, nullptr);
        EXPECT_EQ(Interface.partialD.count, c.dCount);
        EXPECT_EQ(TaskTimes[0], 0.375);
        EXPECT_EQ(Bits(ModelInputs[3]), Bits(c.input3));
        EXPECT_EQ(Bits(ContinuousStates[0]), Bits(c.state));
        EXPECT_EQ(Bits(u[3]), Bits(u3));
        EXPECT_EQ(Bits(x[0]), Bits(x0));
    }
}

}  // namespace
}  // namespace kvo
