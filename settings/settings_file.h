// The settings files of the project's GSI libraries (the bridge client's
// <name>.bridge, the trace proxy's <stem>.trace.ini): one reader, one syntax.
//
//   # a comment
//   target = real/kvo_controller.dll     # relative paths: from the file's folder
//   file = "traces/run #2.gsitrace"      # quotes keep spaces and '#'
//
// A line is `key = value`; '#' starts a comment outside quotes; a value may
// be put in double quotes, a doubled quote inside standing for one (no other
// escapes: a Windows path keeps its backslashes).
// Unknown keys, lines that are no setting, a key given twice and lines
// longer than kMaxLineBytes are reported with the file and line and
// skipped; a file that is not a regular file (a FIFO, a device, a
// directory) or is larger than kMaxFileBytes is refused without waiting on
// it or reading it whole. The reader throws nothing for bad input, so the
// GSI libraries that are built without exceptions use it as it is.
#ifndef KVO_SETTINGS_SETTINGS_FILE_H
#define KVO_SETTINGS_SETTINGS_FILE_H

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvo::settings {

constexpr std::size_t kMaxLineBytes = 4095;
constexpr std::size_t kMaxFileBytes = 1 << 20;
// The most seconds a time limit may be: about eleven and a half days.
constexpr double kMaxSeconds = 1e6;

struct Setting {
    std::string key;
    std::string value;
    int line = 0;
};

struct SettingsFile {
    enum class State { kMissing, kRead, kRefused };
    State state = State::kMissing;  // kRefused: not a regular file, too large, or unreadable
    std::vector<Setting> settings;  // in the file's order, each key once
    std::vector<std::string> problems;  // "PATH line N: ..." or "PATH: ...", ready to print

    [[nodiscard]] bool found() const { return state != State::kMissing; }
    // The setting of this key, or null.
    [[nodiscard]] const Setting* Find(std::string_view key) const;
};

// Reads a settings file; keys are the ones the component knows. A file that
// does not exist is kMissing, with no problem.
SettingsFile ReadSettingsFile(const std::string& path, std::initializer_list<std::string_view> keys);
// The same for text already in memory (what ReadSettingsFile does after reading).
SettingsFile ParseSettings(std::string_view text, const std::string& path, std::initializer_list<std::string_view> keys);
// The same with keys known only at run time (a file that names each of a library's signals).
SettingsFile ReadSettingsFile(const std::string& path, std::span<const std::string_view> keys);
SettingsFile ParseSettings(std::string_view text, const std::string& path, std::span<const std::string_view> keys);

// value as the text after "key = " that reads back as exactly value: bare
// when it can be, else in double quotes with each '"' doubled. False for a
// value that holds a line break or a zero byte, which no line can carry.
bool WriteValue(std::string_view value, std::string& text);

// The whole of a file as ReadSettingsFile reads it (a regular file of at
// most kMaxFileBytes, never waited on): false with the reason otherwise.
bool ReadRegularFile(const std::string& path, std::string& text, std::string& why);

// A time limit in seconds: a whole decimal number, finite, greater than zero
// and at most kMaxSeconds. False with the reason otherwise.
bool ParseSeconds(std::string_view text, double& seconds, std::string& why);

// Outside text for a message: at most 64 bytes of it, control characters and
// bytes outside ASCII as \xNN, and "..." when cut.
std::string Quote(std::string_view text);

// Paths. A path beginning with '/' or '\' or a drive letter ("C:") is
// absolute on every platform: a Windows path may reach a server under Wine.
// Folders are separated by '/' (and '\' on Windows).
bool IsAbsolute(std::string_view path);
std::string DirectoryOf(const std::string& path);  // "." when the path names no folder
std::string FileNameOf(const std::string& path);
std::string StemOf(const std::string& path);  // the file name without its last extension
// path from the folder base, unless it is absolute or empty.
std::string Beside(const std::string& base, const std::string& path);

}  // namespace kvo::settings

#endif  // KVO_SETTINGS_SETTINGS_FILE_H
