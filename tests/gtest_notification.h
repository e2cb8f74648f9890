// Forced into every GoogleTest compilation of the win32 build. The win32
// thread model's C++ library has no std::mutex or std::condition_variable,
// which GoogleTest's Notification is made of; this one waits on an atomic
// flag instead. GoogleTest uses it only to start threads of its own tests.
#ifndef KVO_TESTS_GTEST_NOTIFICATION_H
#define KVO_TESTS_GTEST_NOTIFICATION_H

#define GTEST_HAS_NOTIFICATION_ 1

#include <atomic>

namespace testing::internal {

class Notification {
public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() { notified_.store(true, std::memory_order_release); }
    void WaitForNotification() {
        while (!notified_.load(std::memory_order_acquire)) {
        }
    }

private:
    std::atomic<bool> notified_{false};
};

}  // namespace testing::internal

#endif  // KVO_TESTS_GTEST_NOTIFICATION_H
