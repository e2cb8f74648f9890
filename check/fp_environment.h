// The floating-point environment a library may change for the whole
// process: the x87 control word (precision, rounding) and the control bits
// of SSE's MXCSR (rounding, flush-to-zero, denormals-are-zero, masks).
#ifndef KVO_CHECK_FP_ENVIRONMENT_H
#define KVO_CHECK_FP_ENVIRONMENT_H

#include <cstdint>
#include <string>

namespace kvo::check {

struct FpEnvironment {
    std::uint32_t x87 = 0;    // the x87 control word
    std::uint32_t mxcsr = 0;  // MXCSR without its sticky exception flags
    bool operator==(const FpEnvironment&) const = default;
    // "x87 control word 0x37f, MXCSR 0x1f80 (rounding to nearest, no flush-to-zero)"
    [[nodiscard]] std::string Text() const;
};

FpEnvironment ReadFpEnvironment();
void WriteFpEnvironment(const FpEnvironment& env);

}  // namespace kvo::check

#endif  // KVO_CHECK_FP_ENVIRONMENT_H
