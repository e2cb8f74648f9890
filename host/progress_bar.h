// A progress bar on standard error, drawn only on a terminal and only once a
// run has lasted long enough for a person to wonder.
#ifndef KVO_HOST_PROGRESS_BAR_H
#define KVO_HOST_PROGRESS_BAR_H

#include <chrono>

namespace kvo {

class ProgressBar {
public:
    ProgressBar(double endTime, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    ProgressBar(ProgressBar&&) = delete;
    ProgressBar& operator=(ProgressBar&&) = delete;

    void Update(double t);

private:
    double end_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace kvo

#endif  // KVO_HOST_PROGRESS_BAR_H
