// A progress bar on standard error, drawn only on a terminal and only once a
// run has lasted long enough for a person to wonder.
#ifndef KVO_HOST_PROGRESS_BAR_H
#define KVO_HOST_PROGRESS_BAR_H

#include <chrono>
#include <string>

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
    // Draws share (0 to 1) of the bar followed by text, under the same rules.
    void Show(double share, const std::string& text);

private:
    bool Due();
    void Draw(double share, const std::string& text);

    double end_;
    bool enabled_;
    bool drawn_ = false;
    std::size_t width_ = 72;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace kvo

#endif  // KVO_HOST_PROGRESS_BAR_H
