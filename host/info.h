// gsi-host info: what a GSI library says about itself.
#ifndef KVO_HOST_INFO_H
#define KVO_HOST_INFO_H

#include <string>
#include <vector>

namespace kvo {

int RunInfo(const std::vector<std::string>& args);

}  // namespace kvo

#endif  // KVO_HOST_INFO_H
