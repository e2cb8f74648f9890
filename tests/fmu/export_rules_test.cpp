// The exporter's rules for what goes into an FMU: the text of its XML files
// and the names of its files. Each is a table of the cases an importer
// trips on.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <string>

#include "file_names.h"
#include "xml_text.h"

namespace kvo::fmu {
namespace {

// True when text is a well-formed XML document, as an importer's parser reads it.
bool WellFormed(const std::string& text) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "t.xml", "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool ok = doc != nullptr;
    xmlFreeDoc(doc);
    return ok;
}

// Any library text, as an attribute, leaves the description well formed;
// what XML cannot carry is replaced, the rest kept byte for byte.
TEST(FmuExportRules, EveryTextMakesAWellFormedAttribute) {
    const std::string kReplacement = "\xEF\xBF\xBD";
    struct Case {
        const char* label;
        std::string text;
        std::string attribute;
        bool clean;
    };
    const Case cases[] = {
        {"plain", "kvo_controller", "kvo_controller", true},
        {"markup", "a<b & \"c\">", "a&lt;b &amp; &quot;c&quot;&gt;", true},
        {"letters of other scripts", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"U+FFFD itself", kReplacement, kReplacement, true},
        {"U+FFFE", "a\xEF\xBF\xBE" "b", "a" + kReplacement + "b", false},
        {"U+FFFF", "\xEF\xBF\xBF", kReplacement, false},
        {"U+FDD0 and U+FDEF", "\xEF\xB7\x90\xEF\xB7\xAF", kReplacement + kReplacement, false},
        {"U+1FFFE and U+10FFFF", "\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF", kReplacement + kReplacement, false},
        {"C0 controls, tab and line breaks", std::string("a\0b\x01\t\n\r", 7), "a" + kReplacement + "b" + kReplacement + kReplacement + kReplacement + kReplacement, false},
        {"DEL and a C1 control", "\x7F\xC2\x85", kReplacement + kReplacement, false},
        {"a surrogate written as UTF-8", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement, false},
        {"a cut sequence and a stray byte", "\xE2\x82 \xFF", kReplacement + kReplacement + " " + kReplacement, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string attribute = XmlAttribute(c.text);
        EXPECT_EQ(attribute, c.attribute);
        EXPECT_EQ(IsCleanText(c.text), c.clean);
        std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<m name=\"";
        document += attribute;
        document += "\">";
        document += attribute;
        document += "</m>";
        EXPECT_TRUE(WellFormed(document));
    }
}

// The library's file name and the model identifier: names every platform
// can unpack and tell apart from the FMU's other files, or the reason why not.
TEST(FmuExportRules, FileNamesAndIdentifiersEveryPlatformCanUnpack) {
    struct Case {
        std::string name;
        bool libraryFile;  // allowed as the library's file name
        bool identifier;   // allowed as --model-identifier
    };
    const Case cases[] = {
        {"kvo_controller.dll", true, false},
        {"kvo_controller", true, true},
        {"K", true, true},
        {std::string(kMaxModelIdentifierBytes, 'm'), true, true},
        {std::string(kMaxModelIdentifierBytes + 1, 'm'), true, false},
        {std::string(100000, 'm'), true, false},
        {"CON", false, false},
        {"aux", false, false},
        {"Nul.dll", false, true},  // an identifier has no dot: "Nul.dll" is no C identifier
        {"nul", false, false},
        {"com1", false, false},
        {"LPT9.so", false, true},
        {"com0", false, false},
        {"COM\xC2\xB9.dll", false, true},
        {"con.tar.gz", false, true},
        {"CON .txt", false, true},
        {"conin$", false, true},
        {"console", true, true},
        {"com10", true, true},
        {"lpt", true, true},
        {"my\\lib.dll", false, true},
        {"lib:1.so", false, true},
        {"what?.so", false, true},
        {"a\"b.so", false, true},
        {"lib.", false, true},
        {"run#2.so", false, true},
        {" lib.so", false, true},
        {"lib\xEF\xBF\xBE.so", false, true},
        {"FMU.INI", false, true},
        {"fmu.ini", false, true},
        {"GSI_Bridge.so", false, true},
        {"gsi_bridge64.DLL", false, true},
        {"Gsi-Bridge-Server.exe", false, true},
        {"gsi_bridge.so.1", true, true},
        {"9lives", true, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        EXPECT_EQ(LibraryFileNameProblem(c.name).empty(), c.libraryFile) << LibraryFileNameProblem(c.name);
        // Only names that are C identifiers are judged as identifiers here.
        const bool cIdentifier = !c.name.empty() && c.name.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos && (c.name[0] < '0' || c.name[0] > '9');
        if (cIdentifier) {
            EXPECT_EQ(ModelIdentifierProblem(c.name).empty(), c.identifier) << ModelIdentifierProblem(c.name);
        } else {
            EXPECT_FALSE(ModelIdentifierProblem(c.name).empty());
        }
        // The identifier made of any allowed library file name is a good one.
        if (c.libraryFile) {
            EXPECT_EQ(ModelIdentifierProblem(IdentifierFromFileName(c.name)), "");
        }
    }
    EXPECT_EQ(IdentifierFromFileName("kvo_controller.dll"), "kvo_controller");
    EXPECT_EQ(IdentifierFromFileName("2nd-model.v1.so"), "_2nd_model_v1");
    EXPECT_EQ(IdentifierFromFileName("aux_.so"), "aux_");
    EXPECT_EQ(IdentifierFromFileName("Com1"), "_Com1");
    EXPECT_EQ(IdentifierFromFileName(std::string(300, 'x') + ".so").size(), kMaxModelIdentifierBytes);
}

}  // namespace
}  // namespace kvo::fmu
