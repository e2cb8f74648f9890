// The names an FMU gives its files: the library's own file name in
// resources/gsi/ and the model identifier that names the binaries. An FMU
// is unpacked on any platform, so each name must be one every platform can
// create and tell apart from its neighbours.
#ifndef KVO_FMU_EXPORT_FILE_NAMES_H
#define KVO_FMU_EXPORT_FILE_NAMES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kvo::fmu {

// The longest model identifier: with "binaries/x86_64-windows/" and ".dll"
// around it, and the folder an importer unpacks into, the binary's path
// stays within the 260 characters Windows allows by default.
constexpr std::size_t kMaxModelIdentifierBytes = 64;

// True for a name Windows reserves for a device in every folder, in any
// case and with any extension: CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to
// LPT9 (and the superscript digits), CONIN$, CONOUT$ ("con", "Aux.dll",
// "nul.tar.gz", "COM1 .txt").
bool IsDeviceName(std::string_view name);

// Why the library's file name cannot go into resources/gsi/, or "" when it
// can: clean text (xml_text.h), not a Windows device name, no '/', '\' or
// another character Windows refuses in a file name (: * ? " < > |), no
// trailing dot, no '#', '=' or outer space (the wrapper's settings file
// could not carry them), and not a part the FMU packs beside it
// (fmu.ini, the bridge's files) in any case.
std::string LibraryFileNameProblem(std::string_view name);

// Why id cannot be a model identifier, or "" when it can: a C identifier,
// at most kMaxModelIdentifierBytes, not a Windows device name.
std::string ModelIdentifierProblem(std::string_view id);

// The library's file name without its suffix made a model identifier:
// other characters as '_', '_' before a leading digit or a device name,
// cut to kMaxModelIdentifierBytes.
std::string IdentifierFromFileName(std::string_view fileName);

}  // namespace kvo::fmu

#endif  // KVO_FMU_EXPORT_FILE_NAMES_H
