// Reading the values of options and table cells: whole texts or nothing.
#ifndef KVO_HOST_ARGUMENTS_H
#define KVO_HOST_ARGUMENTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvo {

// Number parsing that accepts the whole text or nothing; `what` names the
// value in the error message.
double ParseReal(std::string_view text, const std::string& what);
double ParseFiniteReal(std::string_view text, const std::string& what);
double ParsePositiveReal(std::string_view text, const std::string& what);
long ParseInteger(std::string_view text, const std::string& what);
// A whole unsigned decimal of up to 64 bits (a call number of a trace).
std::uint64_t ParseUnsigned(std::string_view text, const std::string& what);

// Splits "a:b:c" into its fields (empty fields kept).
std::vector<std::string> Split(std::string_view text, char separator);
std::string_view Trim(std::string_view text);

// "NAME=VALUE" into its two halves; throws naming the option when '=' is missing.
std::pair<std::string, std::string> SplitAssignment(const std::string& text, const std::string& option);

}  // namespace kvo

#endif  // KVO_HOST_ARGUMENTS_H
