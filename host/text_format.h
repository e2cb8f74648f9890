// Number and text formatting for tables, CSV and JSON.
#ifndef KVO_HOST_TEXT_FORMAT_H
#define KVO_HOST_TEXT_FORMAT_H

#include <string>

namespace kvo {

// The shortest text that reads back as exactly the same double.
std::string ExactNumber(double value);
// Ten significant digits, for tables meant to be read by a person.
std::string ShortNumber(double value);
// A JSON number (exact), or null for a NaN or an infinity.
std::string JsonNumber(double value);
// A JSON string literal with quotes and escapes.
std::string JsonString(const std::string& text);

}  // namespace kvo

#endif  // KVO_HOST_TEXT_FORMAT_H
