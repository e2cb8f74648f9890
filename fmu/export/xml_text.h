// Text and numbers as they go into the FMU's XML and settings files.
#ifndef KVO_FMU_EXPORT_XML_TEXT_H
#define KVO_FMU_EXPORT_XML_TEXT_H

#include <string>
#include <string_view>

namespace kvo::fmu {

// text as the value of an XML attribute in double quotes: markup characters
// escaped; control characters (C0 and C1), noncharacters (U+FFFE, U+FFFF,
// U+FDD0 to U+FDEF and the last two of every plane: what XML 1.0 cannot
// carry or discourages) and bytes that are not UTF-8 replaced with U+FFFD,
// so the document stays well formed.
std::string XmlAttribute(std::string_view text);
// The shortest text that reads back as exactly the same double ("-0.033", "1e-06").
std::string ExactReal(double value);
// True when text is valid UTF-8 without a character XmlAttribute replaces.
bool IsCleanText(std::string_view text);

}  // namespace kvo::fmu

#endif  // KVO_FMU_EXPORT_XML_TEXT_H
