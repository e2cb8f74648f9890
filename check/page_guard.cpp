/*
 * Copies arrays so that each ends at an inaccessible page, and turns a fault on such a page into a
 * returned result. Arming lists the guard pages in one global record and installs the signal
 * handler; the handler notes the address and the kind of access there, then jumps back to the
 * sigsetjmp in Run. After that the earlier signal actions are put back and the address is matched
 * to an argument and element. Because the record is global, only one call can be guarded at a time
 * in a process.
 */
#include "page_guard.h"

#include <csignal>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace kvo::check {
namespace {

// What the signal handler sees: the guard pages of the call in progress.
struct Armed {
    const void* pages[16] = {};  // the first byte of each guard page
    std::size_t count = 0;
    std::size_t pageBytes = 4096;
    const void* address = nullptr;  // the faulting address, once taken
    bool write = false;
    sigjmp_buf jump{};
    struct sigaction segv {};
    struct sigaction bus {};
    bool active = false;
};
Armed g_armed;

bool OnGuardPage(const void* address) {
    const auto* a = static_cast<const std::uint8_t*>(address);
    for (std::size_t i = 0; i < g_armed.count; ++i) {
        const auto* page = static_cast<const std::uint8_t*>(g_armed.pages[i]);
        if (a >= page && a < page + g_armed.pageBytes) return true;
    }
    return false;
}

// When this returns without jumping, the faulting instruction runs again and now meets the default
// action, which ends the process.
void OnFault(int sig, siginfo_t* info, void* context) {
    if (g_armed.active && OnGuardPage(info->si_addr)) {
        g_armed.address = info->si_addr;
#if defined(__x86_64__)
        // The page fault's error code: bit 1 set for a write.
        g_armed.write = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
        (void)context;
        g_armed.write = false;
#endif
        g_armed.active = false;
        siglongjmp(g_armed.jump, 1);
    }
    // Not ours: the fault ends the process with its signal, as without the guard.
    (void)signal(sig, SIG_DFL);
}

std::size_t PageBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

PagedArrays::~PagedArrays() {
    for (const Mapping& m : maps_) munmap(m.base, m.length);
}

std::uint8_t* PagedArrays::Add(const std::uint8_t* front, std::size_t frontBytes, std::size_t bytes, int arg, std::size_t element) {
    const std::size_t page = PageBytes();
    // Rounds up to whole pages so that the data can be pushed against the guard page. With
    // 4096-byte pages, 16 front bytes and 100 bytes, room is 4096, data starts at offset 3980 and
    // the returned pointer is at 3996, so the extent ends exactly at 4096.
    const std::size_t room = (frontBytes + bytes + page - 1) / page * page;
    void* base = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    auto* b = static_cast<std::uint8_t*>(base);
    mprotect(b + room, page, PROT_NONE);
    Mapping m;
    m.base = b;
    m.length = room + page;
    m.data = b + room - bytes - frontBytes;
    m.frontBytes = frontBytes;
    m.bytes = bytes;
    m.arg = arg;
    // TakenFault divides by this, so it must not be zero.
    m.element = element == 0 ? 1 : element;
    std::memcpy(m.data, front, frontBytes + bytes);
    maps_.push_back(m);
    return m.data + frontBytes;
}

void PagedArrays::CopyBack(std::size_t k, std::uint8_t* front) const {
    const Mapping& m = maps_[k];
    std::memcpy(front, m.data, m.frontBytes + m.bytes);
}

sigjmp_buf* PagedArrays::JumpBuffer() { return &g_armed.jump; }

void PagedArrays::Arm() {
    g_armed.count = 0;
    g_armed.pageBytes = PageBytes();
    for (const Mapping& m : maps_) {
        if (g_armed.count < std::size(g_armed.pages)) g_armed.pages[g_armed.count++] = m.data + m.frontBytes + m.bytes;
    }
    g_armed.address = nullptr;
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_armed.segv);
    sigaction(SIGBUS, &sa, &g_armed.bus);
    // Set last, when the page list and both handlers are in place. A second Arm without a Disarm
    // between would save OnFault itself as the earlier action.
    g_armed.active = true;
}

void PagedArrays::Disarm() {
    g_armed.active = false;
    sigaction(SIGSEGV, &g_armed.segv, nullptr);
    sigaction(SIGBUS, &g_armed.bus, nullptr);
}

PagedArrays::Fault PagedArrays::TakenFault() const {
    Fault f;
    f.happened = true;
    f.write = g_armed.write;
    const auto* a = static_cast<const std::uint8_t*>(g_armed.address);
    for (const Mapping& m : maps_) {
        const std::uint8_t* end = m.data + m.frontBytes + m.bytes;
        if (a >= end && a < end + g_armed.pageBytes) {
            f.arg = m.arg;
            // Counts from the pointer Add returned, front bytes excluded: with 80 bytes of 8-byte
            // elements, a fault at end gives 80 / 8 = 10, one past the last index 9.
            f.element = (m.bytes + static_cast<std::size_t>(a - end)) / m.element;
        }
    }
    return f;
}

}  // namespace kvo::check
