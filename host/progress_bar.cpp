#include "progress_bar.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace kvo {

ProgressBar::ProgressBar(double endTime, bool enabled)
    : end_(endTime), enabled_(enabled && isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() {
    if (drawn_) std::fprintf(stderr, "\r%*s\r", 72, "");
}

void ProgressBar::Update(double t) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::milliseconds(700) || now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double share = std::clamp(t / end_, 0.0, 1.0);
    constexpr int kWidth = 40;
    const auto filled = static_cast<std::size_t>(share * kWidth);
    const std::string bar = std::string(filled, '#') + std::string(static_cast<std::size_t>(kWidth) - filled, ' ');
    std::fputs(fmt::format("\r[{}] {:3d}%  t = {:.4g} s", bar, static_cast<int>(share * 100.0), t).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace kvo
