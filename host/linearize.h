// gsi-host linearize: the library's A, B, C, D beside the host's own
// estimate with an error bound, eigenvalues and steady-state gain.
#ifndef KVO_HOST_LINEARIZE_H
#define KVO_HOST_LINEARIZE_H

#include <string>
#include <vector>

namespace kvo {

int RunLinearize(const std::vector<std::string>& args);

}  // namespace kvo

#endif  // KVO_HOST_LINEARIZE_H
