// A lock on an atomic flag, held for the life of the object. The wrappers'
// registries use it: the win32 thread model of the Windows builds has no
// std::mutex, and what they guard takes a few instructions.
#ifndef KVO_FMU_SPIN_LOCK_H
#define KVO_FMU_SPIN_LOCK_H

#include <atomic>

namespace kvo::fmu {

class SpinLock {
public:
    explicit SpinLock(std::atomic_flag& flag) : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinLock() { flag_.clear(std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
    SpinLock(SpinLock&&) = delete;
    SpinLock& operator=(SpinLock&&) = delete;

private:
    std::atomic_flag& flag_;
};

}  // namespace kvo::fmu

#endif  // KVO_FMU_SPIN_LOCK_H
