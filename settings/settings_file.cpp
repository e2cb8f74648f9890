#include "settings_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>

#  include "windows_text.h"
#else
#  include <cerrno>
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace kvo::settings {
namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
#else
constexpr char kSeparator = '/';
bool IsSeparator(char c) { return c == '/'; }
#endif

// The line feed is left out: ParseSettings has already split on it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Plain ASCII ranges, so the answer depends on neither the locale nor the sign of char.
bool IsKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

std::string KnownKeys(std::span<const std::string_view> keys) {
    std::string list;
    for (const std::string_view key : keys) list += (list.empty() ? "" : ", ") + std::string(key);
    return list;
}

// The value after '=': quoted or bare, a comment after it dropped. False with
// the reason for a value that cannot be read.
bool ReadValue(std::string_view rest, std::string& value, std::string& why) {
    rest = Trim(rest);
    if (!rest.empty() && rest.front() == '"') {
        // To the next quote that is not doubled: "a ""b"" c" is a "b" c.
        value.clear();
        std::size_t at = 1;
        while (true) {
            const std::size_t quote = rest.find('"', at);
            if (quote == std::string_view::npos) {
                why = "the quoted value has no closing quote";
                return false;
            }
            value.append(rest.substr(at, quote - at));
            if (quote + 1 < rest.size() && rest[quote + 1] == '"') {
                value += '"';
                at = quote + 2;
                continue;
            }
            at = quote + 1;
            break;
        }
        const std::string_view after = Trim(rest.substr(at));
        if (!after.empty() && after.front() != '#') {
            why = "text after the closing quote: " + Quote(after);
            return false;
        }
        return true;
    }
    value.assign(Trim(rest.substr(0, rest.find('#'))));
    return true;
}

// What loading a file gave: text counts only when ok is true, why only when it is false. missing
// separates an absent file, which is no problem, from one that is there but cannot be used.
struct Reading {
    bool ok = false;
    bool missing = false;
    std::string text;
    std::string why;
};

#if defined(_WIN32)
Reading ReadWhole(const std::string& path) {
    Reading r;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Taken at once, before another system call can replace the thread's last error.
        const DWORD error = GetLastError();
        r.missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        r.why = "cannot be read: " + win::ErrorText(error);
        return r;
    }
    LARGE_INTEGER size{};
    if (GetFileType(h) != FILE_TYPE_DISK) {
        r.why = "not a regular file";
    } else if (GetFileSizeEx(h, &size) == 0 || size.QuadPart < 0 ||
               static_cast<unsigned long long>(size.QuadPart) > kMaxFileBytes) {
        r.why = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    } else {
        r.text.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD done = 0;
        // An empty file succeeds without a read. The size is at most 1 << 20 here, so it fits
        // ReadFile's DWORD count.
        r.ok = r.text.empty() || (ReadFile(h, r.text.data(), static_cast<DWORD>(r.text.size()), &done, nullptr) != 0);
        if (!r.ok) r.why = "cannot be read: " + win::ErrorText(GetLastError());
        // Fewer bytes than the size arrive when the file shrank meanwhile; the zero bytes from the
        // first resize must not be parsed as content.
        r.text.resize(done);
    }
    CloseHandle(h);
    return r;
}
#else
std::string ErrorText(int code) {
    char text[256];
    return strerror_r(code, text, sizeof text);  // the GNU form: the message, in text or static
}

Reading ReadWhole(const std::string& path) {
    Reading r;
    // Not blocking: a FIFO with no writer would hold the open, and so the
    // host's first call, for ever.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg): open's mode is a vararg
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        r.missing = errno == ENOENT;
        r.why = "cannot be read: " + ErrorText(errno);
        return r;
    }
    struct stat st {};
    // Asked of the open descriptor, not the path, so the file examined is the file read.
    if (fstat(fd, &st) != 0) {
        r.why = "cannot be read: " + ErrorText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        r.why = S_ISDIR(st.st_mode) ? "a directory, not a settings file" : "not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
        r.why = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    } else {
        // One byte more than the size: a file that grows meanwhile is read to
        // the limit, never without end.
        r.text.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t got = 0;
        r.ok = true;
        // read may deliver less than asked for, so the loop runs until the buffer is full, the
        // file ends (0) or an error comes. An interruption by a signal is just retried.
        while (got < r.text.size()) {
            const ssize_t n = read(fd, r.text.data() + got, r.text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                r.ok = false;
                r.why = "cannot be read: " + ErrorText(errno);
            }
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Drops the unused tail: an unchanged file of 100 bytes has a buffer of 101 and got ends
        // at 100.
        r.text.resize(got);
    }
    close(fd);
    return r;
}
#endif

}  // namespace

// The pointer leads into settings, so adding to that vector can invalidate it.
const Setting* SettingsFile::Find(std::string_view key) const {
    const auto at = std::find_if(settings.begin(), settings.end(), [key](const Setting& s) { return s.key == key; });
    return at == settings.end() ? nullptr : &*at;
}

namespace {

// One line (without its end): a setting, or nothing with the reason why it
// is skipped (empty for a blank line or a comment).
bool ReadLine(std::string_view line, int number, std::span<const std::string_view> keys, Setting& s,
              std::string& why) {
    if (line.size() > kMaxLineBytes) {
        why = "longer than " + std::to_string(kMaxLineBytes) + " bytes, skipped whole";
        return false;
    }
    if (line.find('\0') != std::string_view::npos) {
        why = "holds a zero byte";
        return false;
    }
    line = Trim(line);
    if (line.empty() || line.front() == '#') return false;
    const std::size_t eq = line.find('=');
    const std::string_view key = Trim(line.substr(0, eq));
    bool keyOk = eq != std::string_view::npos && !key.empty();
    for (const char c : key) keyOk = keyOk && IsKeyChar(c);
    if (!keyOk) {
        why = "expected KEY = VALUE, not " + Quote(line);
        return false;
    }
    bool known = false;
    for (const std::string_view k : keys) known = known || k == key;
    if (!known) {
        why = "unknown key " + Quote(key);
        why += " (known: " + KnownKeys(keys) + ")";
        return false;
    }
    s = Setting{std::string(key), {}, number};
    if (!ReadValue(line.substr(eq + 1), s.value, why)) {
        why = s.key + ": " + why;
        return false;
    }
    if (s.value.empty()) {
        why = s.key + " has no value";
        return false;
    }
    return true;
}

}  // namespace

SettingsFile ParseSettings(std::string_view text, const std::string& path, std::span<const std::string_view> keys) {
    SettingsFile file;
    file.state = SettingsFile::State::kRead;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark, as Windows editors write
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Setting s;
        std::string why;
        if (ReadLine(line, number, keys, s, why)) {
            if (const Setting* first = file.Find(s.key)) {
                why = s.key + " given again (first on line " + std::to_string(first->line) + "), skipped";
            } else {
                file.settings.push_back(std::move(s));
                continue;
            }
        }
        if (why.empty()) continue;
        std::string problem = path;
        problem += " line " + std::to_string(number) + ": ";
        problem += why;
        file.problems.push_back(std::move(problem));
    }
    return file;
}

bool ReadRegularFile(const std::string& path, std::string& text, std::string& why) {
    Reading r = ReadWhole(path);
    if (!r.ok) {
        why = r.why;
        return false;
    }
    text = std::move(r.text);
    return true;
}

SettingsFile ParseSettings(std::string_view text, const std::string& path, std::initializer_list<std::string_view> keys) {
    return ParseSettings(text, path, std::span<const std::string_view>(keys.begin(), keys.size()));
}

SettingsFile ReadSettingsFile(const std::string& path, std::initializer_list<std::string_view> keys) {
    return ReadSettingsFile(path, std::span<const std::string_view>(keys.begin(), keys.size()));
}

SettingsFile ReadSettingsFile(const std::string& path, std::span<const std::string_view> keys) {
    Reading r = ReadWhole(path);
    if (!r.ok) {
        SettingsFile file;
        if (!r.missing) {
            file.state = SettingsFile::State::kRefused;
            file.problems.push_back(path + ": " + r.why);
        }
        return file;
    }
    return ParseSettings(r.text, path, keys);
}

bool WriteValue(std::string_view value, std::string& text) {
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
    const bool bare = !value.empty() && value.find('#') == std::string_view::npos && value.front() != '"' &&
                      !IsSpace(value.front()) && !IsSpace(value.back());
    if (bare) {
        text.assign(value);
        return true;
    }
    std::string quoted(1, '"');
    quoted.reserve(value.size() + 2);
    for (const char c : value) {
        quoted.push_back(c);
        if (c == '"') quoted.push_back('"');
    }
    quoted.push_back('"');
    text = std::move(quoted);
    return true;
}

bool ParseSeconds(std::string_view text, double& seconds, std::string& why) {
    double v = 0.0;
    // from_chars ignores the locale and skips no white space. It stops at the s of 5s, short of
    // the end, and that counts as a failure.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        why = Quote(text) + " is not a number of seconds";
        return false;
    }
    // from_chars also accepts inf and nan, and nan would slip through both comparisons, hence
    // isfinite.
    if (!std::isfinite(v) || v <= 0.0 || v > kMaxSeconds) {
        char limit[32];
        const auto written = std::to_chars(limit, limit + sizeof limit, kMaxSeconds);
        why = Quote(text) + " seconds: a time limit lies above 0 and at most " + std::string(limit, written.ptr);
        return false;
    }
    // Written on success only, so the caller's earlier value survives a failure.
    seconds = v;
    return true;
}

std::string Quote(std::string_view text) {
    // Counts bytes of the input; an escaped byte takes four characters in the result.
    constexpr std::size_t kShown = 64;
    std::string out = "'";
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        // A plain char above 0x7F may be negative and would index kDigits out of range. As
        // unsigned, 0xE9 splits into 14 and 9 and prints as \xE9.
        const auto c = static_cast<unsigned char>(text[i]);
        // The quote mark and the backslash are escaped too, so the text can neither end the quotes
        // early nor imitate an escape.
        if (c < 0x20 || c >= 0x7F || c == '\'' || c == '\\') {
            constexpr const char* kDigits = "0123456789ABCDEF";
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += text.size() > kShown ? "'..." : "'";
    return out;
}

bool IsAbsolute(std::string_view path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

std::string DirectoryOf(const std::string& path) {
    // i ends just behind the last separator: a/b gives 2 and so "a", while /b gives 1 and keeps
    // the separator, because the root would otherwise become empty.
    std::size_t i = path.size();
    while (i > 0 && !IsSeparator(path[i - 1])) --i;
    if (i == 0) return ".";
    return i == 1 ? path.substr(0, 1) : path.substr(0, i - 1);
}

std::string FileNameOf(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !IsSeparator(path[i - 1])) --i;
    return path.substr(i);
}

std::string StemOf(const std::string& path) {
    const std::string name = FileNameOf(path);
    const std::size_t dot = name.rfind('.');
    // A leading dot belongs to the name: .trace stays whole, while a.b.ini gives a.b.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string Beside(const std::string& base, const std::string& path) {
    // An empty path stays empty instead of turning into the folder itself.
    return path.empty() || IsAbsolute(path) ? path : base + kSeparator + path;
}

}  // namespace kvo::settings
