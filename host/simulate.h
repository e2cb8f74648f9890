// gsi-host simulate: the typical run of a GSI library, integrated by CVODE.
#ifndef KVO_HOST_SIMULATE_H
#define KVO_HOST_SIMULATE_H

#include <string>
#include <vector>

namespace kvo {

int RunSimulate(const std::vector<std::string>& args);

}  // namespace kvo

#endif  // KVO_HOST_SIMULATE_H
