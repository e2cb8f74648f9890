/*
 * Writes a JSON document with a layout of its own, recursing through the values in Dump. The
 * nlohmann library supplies the document type and the escaping of strings, while doubles are
 * formatted by ExactNumber. Flat decides which arrays and records stay on one line, and DumpJson
 * starts the recursion and adds the final newline.
 */
#include "json_output.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "text_format.h"

namespace kvo {
namespace {

// Looks only at direct children. An array may hold other arrays and still be flat; an object with
// an array or object as a member is not.
bool Flat(const Json& value) {
    if (value.is_array()) return std::none_of(value.begin(), value.end(), [](const Json& item) { return item.is_object(); });
    if (value.is_object()) {
        return std::none_of(value.begin(), value.end(), [](const Json& item) { return item.is_structured(); });
    }
    return true;
}

// The replace handler matters: by default dump throws on bytes that are not UTF-8.
std::string Quoted(const std::string& text) {
    return Json(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void Dump(const Json& value, int indent, bool inArray, std::string& out) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        out += std::isfinite(number) ? ExactNumber(number) : "null";
    } else if (value.is_string()) {
        out += Quoted(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        const bool flat = Flat(value);
        const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            out += first ? "" : ",";
            if (!flat) out.append("\n").append(inner);
            else if (!first) out += ' ';
            // Passing true lets a flat record stay on one line: [{"index": 0}] breaks around the
            // record, not inside it. Members of an object get false below.
            Dump(item, indent + 2, true, out);
            first = false;
        }
        // Without the test for empty, an array or object with no content would be split over two
        // lines.
        if (!flat && !value.empty()) out.append("\n").append(static_cast<std::size_t>(indent), ' ');
        out += ']';
    } else if (value.is_object()) {
        // Small records inside arrays stay on one line; the rest one member per line.
        const bool oneLine = inArray && Flat(value);
        const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
        out += '{';
        bool first = true;
        for (const auto& item : value.items()) {
            out += first ? "" : ",";
            if (oneLine) out += first ? "" : " ";
            else out.append("\n").append(inner);
            out.append(Quoted(item.key())).append(": ");
            Dump(item.value(), indent + 2, false, out);
            first = false;
        }
        if (!oneLine && !value.empty()) out.append("\n").append(static_cast<std::size_t>(indent), ' ');
        out += '}';
    } else {
        out += value.dump();
    }
}

}  // namespace

Json JsonReal(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json JsonReals(const std::vector<double>& values) {
    // Starts as an array so that an empty vector gives [] and not null.
    Json array = Json::array();
    std::transform(values.begin(), values.end(), std::back_inserter(array), JsonReal);
    return array;
}

Json JsonText(const std::string& text) { return Json(text); }

std::string DumpJson(const Json& document) {
    std::string out;
    Dump(document, 0, false, out);
    return out + "\n";
}

}  // namespace kvo
