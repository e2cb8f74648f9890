// The settings reader: every line it reads or reports, and the files it
// refuses without blocking on them or reading them whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#if !defined(_WIN32)
#  include <sys/stat.h>
#  include <unistd.h>

#  include <chrono>
#  include <filesystem>
#endif

#include "settings_file.h"

namespace kvo::settings {
namespace {

// Settings must match exactly and in order. Problems are matched as substrings, but their number
// must be exact, so a stray extra report fails the case.
struct LineCase {
    const char* label;
    std::string text;
    std::vector<Setting> settings;  // key, value, line
    std::vector<std::string> problems;  // each found in the problem of the same place
};

TEST(SettingsReader, ReadsEachLineOrReportsItWithTheFileAndLine) {
    // Longer than the 4095-byte limit, so in its row "flush = call" lies beyond the point where a
    // reader working in pieces would start afresh and take it for a setting.
    const std::string longPath(5000, 'a');
    const LineCase cases[] = {
        {"key = value, comments and blank lines",
         "# a comment\n\ntarget = lib.so   # the controller\r\n  flush=call\n",
         {{"target", "lib.so", 3}, {"flush", "call", 4}},
         {}},
        {"quotes keep spaces, '#' and backslashes",
         "target = \"C:\\my models\\#1.dll\"  # comment\nfile=\" a \"\n",
         {{"target", "C:\\my models\\#1.dll", 1}, {"file", " a ", 2}},
         {}},
        {"a doubled quote inside quotes is one quote", "target = \"say \"\"hi\"\"\"\nfile = \"\"\"\"\n",
         {{"target", "say \"hi\"", 1}, {"file", "\"", 2}},
         {}},
        {"a byte-order mark before the first key", "\xEF\xBB\xBFtarget = x.so\n", {{"target", "x.so", 1}}, {}},
        {"an unknown key, named with the known ones", "colour = red\ntarget = x.so\n", {{"target", "x.so", 2}},
         {"s.ini line 1: unknown key 'colour' (known: target, file, flush)"}},
        {"a line that is no setting", "just words\n= value\n", {},
         {"s.ini line 1: expected KEY = VALUE, not 'just words'", "s.ini line 2: expected KEY = VALUE"}},
        {"no value, and an unclosed or trailing quote", "target =\nfile = \"a\nflush = \"call\" x\n", {},
         {"line 1: target has no value", "line 2: file: the quoted value has no closing quote",
          "line 3: flush: text after the closing quote: 'x'"}},
        {"a key given twice: the first stays", "target = a.so\ntarget = b.so\n", {{"target", "a.so", 1}},
         {"line 2: target given again (first on line 1), skipped"}},
        {"a line over the limit is skipped whole, its tail never read as a setting",
         "target = " + longPath + "flush = call\nfile = t.gsitrace\n", {{"file", "t.gsitrace", 2}},
         {"s.ini line 1: longer than 4095 bytes, skipped whole"}},
        {"a zero byte", std::string("target = a\0b\n", 13), {}, {"line 1: holds a zero byte"}},
        {"outside text in a message is cut and escaped", std::string(200, 'k') + "\x1b" + " = 1\n", {},
         {"s.ini line 1: expected KEY = VALUE, not '" + std::string(64, 'k') + "'..."}},
        {"no newline at the end", "flush = buffer", {{"flush", "buffer", 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The order of the keys given here is the order in which the unknown-key message lists
        // them.
        const SettingsFile file = ParseSettings(c.text, "s.ini", {"target", "file", "flush"});
        // The sizes are asserted, not just expected, because the loop below indexes both lists by
        // the same i.
        ASSERT_EQ(file.settings.size(), c.settings.size());
        for (std::size_t i = 0; i < c.settings.size(); ++i) {
            EXPECT_EQ(file.settings[i].key, c.settings[i].key);
            EXPECT_EQ(file.settings[i].value, c.settings[i].value);
            EXPECT_EQ(file.settings[i].line, c.settings[i].line);
        }
        ASSERT_EQ(file.problems.size(), c.problems.size());
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_NE(file.problems[i].find(c.problems[i]), std::string::npos) << file.problems[i];
        }
    }
}

// Whatever a path holds, the value written for it reads back as the same
// path: '#', quotes at either end or inside, outer spaces, backslashes.
TEST(SettingsReader, WrittenValuesReadBackWhole) {
    // Each value holds something the line syntax could take for its own: a '#' that would start a
    // comment, a quote that would open or close the value, or outer spaces that would be trimmed.
    const std::string values[] = {
        "/tmp/plain/kvo_controller.dll", "/tmp/run #2/kvo.dll", "C:\\my models\\#1.dll", " leading and trailing ",
        "\"quoted\"", "a\"b#c\"\"d", "tab\tinside", "#", "\"", "\xC3\xA9t\xC3\xA9 #\xE2\x82\xAC",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        std::string text;
        ASSERT_TRUE(WriteValue(value, text));
        // The comment after the value proves that the written form ends where it should: a value
        // left open would swallow it, and one closed early would leave text behind.
        const SettingsFile file = ParseSettings("target = " + text + "  # a comment\n", "s.ini", {"target"});
        // The message is evaluated only when the expectation fails, that is when problems is not
        // empty, so front() has an element.
        EXPECT_TRUE(file.problems.empty()) << file.problems.front();
        ASSERT_EQ(file.settings.size(), 1U);
        EXPECT_EQ(file.settings[0].value, value);
    }
    // No line carries a line break or a zero byte.
    std::string text;
    // The explicit length 3 keeps the zero byte and the b after it in the string.
    for (const std::string& value : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) EXPECT_FALSE(WriteValue(value, text));
}

TEST(SettingsReader, TimeLimitsAreFinitePositiveAndBounded) {
    // With the refused 1e30 below, 1e6 shows that the upper bound lies somewhere from 1e6 up to
    // 1e30.
    for (const char* good : {"30", "0.5", "1e6", "2.5e-3"}) {
        double seconds = 0.0;
        std::string why;
        EXPECT_TRUE(ParseSeconds(good, seconds, why)) << good << ": " << why;
    }
    // Several of these are numbers to strtod, such as "inf", "nan", "0x10" and "+5", so a
    // conversion that succeeds is not enough. "30 s" and "1,5" start with a number but have text
    // left over, and 1e400 overflows a double.
    for (const char* bad : {"", "0", "-1", "1e30", "inf", "nan", "1e400", "30 s", "0x10", "+5", "1,5"}) {
        // 7.0 is a marker: a refused text must leave the caller's value as it was, so a default
        // set beforehand survives.
        double seconds = 7.0;
        std::string why;
        EXPECT_FALSE(ParseSeconds(bad, seconds, why)) << bad;
        EXPECT_EQ(seconds, 7.0) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(SettingsReader, PathsAreTakenFromTheFilesFolder) {
    EXPECT_EQ(DirectoryOf("models/kvo.trace.ini"), "models");
    // A bare name gives "." and not an empty string, while a file in the root keeps its "/".
    EXPECT_EQ(DirectoryOf("kvo.trace.ini"), ".");
    EXPECT_EQ(DirectoryOf("/kvo.so"), "/");
    EXPECT_EQ(StemOf("models/kvo.dll"), "kvo");
    // A leading dot starts the name and not an extension, so the stem is not empty.
    EXPECT_EQ(StemOf(".hidden"), ".hidden");
    EXPECT_EQ(FileNameOf("a/b/c.so"), "c.so");
    // Drive-letter paths count as absolute on every target, since this test is built for all of
    // them. Beside relies on the same rule to return such a path unchanged.
    EXPECT_TRUE(IsAbsolute("C:\\x.dll"));
    EXPECT_TRUE(IsAbsolute("/x.so"));
    EXPECT_FALSE(IsAbsolute("real/x.so"));
    EXPECT_EQ(Beside("dir", "/abs.so"), "/abs.so");
    EXPECT_EQ(Beside("dir", "C:\\abs.dll"), "C:\\abs.dll");
}

#if !defined(_WIN32)
// Files that are no settings file: refused at once, never waited on or read whole.
TEST(SettingsReader, RefusesWhatIsNotARegularFileWithoutBlocking) {
    namespace fs = std::filesystem;
    // mkdtemp writes the chosen name over the X's, so the string must be writable and dir can be
    // taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "kvo-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    // Nobody opens the other end, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
    // The link leads to a device that never reaches an end of file, so the kind of the target has
    // to be judged, not that of the link.
    fs::create_symlink("/dev/zero", dir / "zero.ini");
    fs::create_directory(dir / "dir.ini");
    {
        std::FILE* f = std::fopen((dir / "huge.ini").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Sparse: 20 GiB of nothing, or the most a 32-bit file offset reaches.
        const off_t huge = sizeof(off_t) >= 8 ? static_cast<off_t>(20LL << 30) : static_cast<off_t>(0x7fffffffL);
        // Sets the length without writing data, so the file takes almost no disk space. Either
        // length is far above the 1048576-byte limit.
        ASSERT_EQ(ftruncate(fileno(f), huge), 0);
        std::fclose(f);
    }
    // A null problem means that no report is expected: a missing file has a state of its own and
    // is not an error.
    struct FileCase {
        const char* name;
        SettingsFile::State state;
        const char* problem;
    };
    const FileCase cases[] = {{"fifo.ini", SettingsFile::State::kRefused, "not a regular file"},
                              {"zero.ini", SettingsFile::State::kRefused, "not a regular file"},
                              {"dir.ini", SettingsFile::State::kRefused, "a directory"},
                              {"huge.ini", SettingsFile::State::kRefused, "larger than 1048576 bytes"},
                              {"missing.ini", SettingsFile::State::kMissing, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const SettingsFile file = ReadSettingsFile((dir / c.name).string(), {"target"});
        // Catches a refusal that comes only after a long read. An open that waits on the fifo
        // would never return to be measured and would show as a hanging test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(file.state, c.state);
        if (c.problem == nullptr) {
            EXPECT_TRUE(file.problems.empty());
        } else {
            ASSERT_EQ(file.problems.size(), 1u);
            // The report must carry the full path before the reason, so that a user can tell which
            // file was refused.
            EXPECT_NE(file.problems[0].find((dir / c.name).string() + ": " + c.problem), std::string::npos)
                << file.problems[0];
        }
    }
    // Removes the link itself and does not follow it, so /dev/zero is left alone.
    fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace kvo::settings
