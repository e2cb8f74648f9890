// Number and text formatting for tables, CSV and messages; the one place for
// signal labels and for joining lists.
#ifndef KVO_HOST_TEXT_FORMAT_H
#define KVO_HOST_TEXT_FORMAT_H

#include <string>
#include <string_view>
#include <vector>

#include "sim_text.h"  // ExactNumber (number_text.h), SignalLabel

namespace kvo {

// Ten significant digits, for tables meant to be read by a person.
std::string ShortNumber(double value);

// The parts with separator between them.
std::string Join(const std::vector<std::string>& parts, std::string_view separator);

// The name of names nearest to word, for a "did you mean" hint: at most a
// third of its letters (at least one) changed, added, dropped or swapped
// with a neighbour; empty when none is that near, or two are equally near.
std::string NearestName(std::string_view word, const std::vector<std::string>& names);

// Text from outside (a library's texts, a path) made safe to print: valid
// UTF-8 is kept, control characters and bytes that are not UTF-8 become
// \xNN, so that no text can move the cursor, end a line or break a terminal.
std::string PrintableText(std::string_view text);
// Outside text quoted for a message: at most its first 64 bytes, printable
// as PrintableText makes them, in single quotes, with "..." when cut (a
// table cell of megabytes is never echoed whole).
std::string QuotedText(std::string_view text);
// True when text holds a control character (a newline, an escape, ...).
bool HasControlCharacter(std::string_view text);

}  // namespace kvo

#endif  // KVO_HOST_TEXT_FORMAT_H
