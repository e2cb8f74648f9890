// JSON documents of the host: built with nlohmann-json, written with every
// double in its shortest exact form and every text as valid UTF-8.
#ifndef KVO_HOST_JSON_OUTPUT_H
#define KVO_HOST_JSON_OUTPUT_H

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kvo {

// Members keep the order they were added in.
using Json = nlohmann::ordered_json;

// A number, or null for a NaN or an infinity (JSON has neither).
Json JsonReal(double value);
Json JsonReals(const std::vector<double>& values);
// Text from outside: bytes that are not UTF-8 become U+FFFD when written.
Json JsonText(const std::string& text);

// The document as text: objects one member per line, arrays and small
// objects on one line, doubles exact ("-0.033", "10000"), ending in a newline.
std::string DumpJson(const Json& document);

}  // namespace kvo

#endif  // KVO_HOST_JSON_OUTPUT_H
