/*
 * Redraws a single status line in place on standard error. Update and Show both ask Due first, so
 * a call that comes too early or has no terminal formats nothing. Draw remembers the widest line
 * so far, which the destructor needs to blank the bar.
 */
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
    if (drawn_) std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
}

bool ProgressBar::Due() {
    if (!enabled_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::milliseconds(700) || now - last_ < std::chrono::milliseconds(100)) return false;
    // Moves only when a draw is allowed, so frequent calls cannot keep putting off the next one.
    last_ = now;
    return true;
}

void ProgressBar::Update(double t) {
    if (Due()) Draw(t / end_, fmt::format("t = {:.4g} s", t));
}

void ProgressBar::Show(double share, const std::string& text) {
    if (Due()) Draw(share, text);
}

void ProgressBar::Draw(double share, const std::string& text) {
    share = std::clamp(share, 0.0, 1.0);
    constexpr int kWidth = 40;
    // Rounds down: a share of 0.999 gives 39 of 40 marks and 99%, so the bar fills only at 1.
    const auto filled = static_cast<std::size_t>(share * kWidth);
    const std::string bar = std::string(filled, '#') + std::string(static_cast<std::size_t>(kWidth) - filled, ' ');
    const std::string line = fmt::format("\r[{}] {:3d}%  {}", bar, static_cast<int>(share * 100.0), text);
    // A shorter line than the one before is padded over it.
    std::fputs((line + std::string(width_ > line.size() ? width_ - line.size() : 0, ' ')).c_str(), stderr);
    width_ = std::max(width_, line.size());
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace kvo
