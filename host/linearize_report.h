// The report of a linearisation: a table per block for people, or JSON.
#ifndef KVO_HOST_LINEARIZE_REPORT_H
#define KVO_HOST_LINEARIZE_REPORT_H

#include <string>

#include "linearization.h"

namespace kvo {

std::string LinearizationText(const Linearization& lin, const std::string& modelName);
std::string LinearizationJson(const Linearization& lin, const std::string& libraryPath);

}  // namespace kvo

#endif  // KVO_HOST_LINEARIZE_REPORT_H
