/*
 * Takes, puts back and prints the calling thread's floating-point control state as one comparable
 * value. On x86 the snapshot holds both units; elsewhere the mxcsr field carries the fegetround
 * value and x87 keeps its default 0.
 */
#include "fp_environment.h"

#include <cfenv>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define KVO_CHECK_X86 1
#else
#define KVO_CHECK_X86 0
#endif

namespace kvo::check {
namespace {

// MXCSR bits 0-5 are exception flags that arithmetic sets as it goes; the
// control bits are the rest.
constexpr std::uint32_t kMxcsrControl = 0xFFC0U;

const char* RoundingName(unsigned mode) {
    switch (mode & 3U) {
        case 0: return "to nearest";
        case 1: return "down";
        case 2: return "up";
        default: return "toward zero";
    }
}

}  // namespace

FpEnvironment ReadFpEnvironment() {
    FpEnvironment env;
#if KVO_CHECK_X86
    std::uint16_t cw = 0;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    env.x87 = cw;
    env.mxcsr = _mm_getcsr() & kMxcsrControl;
#else
    env.mxcsr = static_cast<std::uint32_t>(std::fegetround());
#endif
    return env;
}

void WriteFpEnvironment(const FpEnvironment& env) {
#if KVO_CHECK_X86
    const auto cw = static_cast<std::uint16_t>(env.x87);
    __asm__ volatile("fldcw %0" : : "m"(cw));
    // The live exception flags are kept. env.mxcsr is ORed in unmasked, so it must come without
    // bits 0-5, as ReadFpEnvironment returns it.
    _mm_setcsr((_mm_getcsr() & ~kMxcsrControl) | env.mxcsr);
#else
    std::fesetround(static_cast<int>(env.mxcsr));
#endif
}

std::string FpEnvironment::Text() const {
#if KVO_CHECK_X86
    // Rounding is in bits 10-11 of the control word and bits 13-14 of MXCSR: 0x1f80 >> 13 is 0, to
    // nearest.
    return fmt::format("x87 control word {:#06x} (rounding {}), MXCSR {:#06x} (rounding {}{}{})", x87, RoundingName(x87 >> 10U), mxcsr,
                       RoundingName(mxcsr >> 13U), (mxcsr & 0x8000U) != 0 ? ", flush-to-zero" : "", (mxcsr & 0x40U) != 0 ? ", denormals-are-zero" : "");
#else
    return fmt::format("rounding mode {}", mxcsr);
#endif
}

}  // namespace kvo::check
