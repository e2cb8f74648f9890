// The report of a linearisation: a table per block for people, or JSON.
#ifndef KVO_HOST_LINEARIZE_REPORT_H
#define KVO_HOST_LINEARIZE_REPORT_H

#include <string>

#include "linearization.h"
#include "signal_texts.h"

namespace kvo {

// names: the description file beside the library, for the rows' and columns' labels.
std::string LinearizationText(const Linearization& lin, const std::string& modelName, const SignalTexts* names = nullptr);
std::string LinearizationJson(const Linearization& lin, const std::string& libraryPath, const SignalTexts* names = nullptr);

}  // namespace kvo

#endif  // KVO_HOST_LINEARIZE_REPORT_H
