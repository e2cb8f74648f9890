// Texts of the Windows platform, shared by the project's Windows programs and
// DLLs (the loader, the bridge's server and client, the trace proxy).
#ifndef KVO_RUNTIME_WINDOWS_TEXT_H
#define KVO_RUNTIME_WINDOWS_TEXT_H

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>

#  include <string>

namespace kvo::win {

// The system's message for an error code, without the line break and full
// stop it ends with, so that it reads inside a sentence.
inline std::string ErrorText(DWORD code) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n != 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

// A Linux path (as a Linux build or client writes it) as Wine's drive Z: sees
// it; any other path unchanged.
inline std::string WindowsPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    std::string out = "Z:" + path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

}  // namespace kvo::win

#endif  // _WIN32
#endif  // KVO_RUNTIME_WINDOWS_TEXT_H
