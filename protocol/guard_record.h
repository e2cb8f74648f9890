// One finding of the bridge's guard mode: what a library did after one call
// that the host's own bytes cannot show. The client writes it on standard
// error either as a sentence for a reader ("gsi_bridge: guard: GSI_GetY wrote
// y[2] beyond its 2 elements") or, for a program such as the checker, as a
// record with one field per fact ("gsi_bridge: guard-record: " and the fields
// separated by tabs), so that the reader files it by its kind, never by its
// wording.
#ifndef KVO_PROTOCOL_GUARD_RECORD_H
#define KVO_PROTOCOL_GUARD_RECORD_H

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kvo::gsi {

enum class GuardKind {
    kBeyond,      // wrote arg[index] beyond its count elements
    kBefore,      // wrote byte index before arg
    kTextRoom,    // wrote byte index of the text arg, past its room of count bytes
    kBeforeText,  // wrote byte index before the text arg
    kPastZero,    // wrote the text arg past its zero, up to byte index
    kInput,       // changed its input arg[index] from was to now
    kInputText,   // changed its input text arg at byte index
};

struct GuardRecord {
    GuardKind kind = GuardKind::kBeyond;
    std::string exportName;
    std::string arg;
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    double was = 0.0;
    double now = 0.0;
};

inline constexpr std::string_view kGuardTextPrefix = "gsi_bridge: guard: ";
inline constexpr std::string_view kGuardRecordPrefix = "gsi_bridge: guard-record: ";

inline constexpr const char* kGuardKindNames[] = {"beyond", "before", "text-room", "before-text", "past-zero", "input", "input-text"};

namespace guard_detail {
inline std::string Shortest(double v) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, v);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}
}  // namespace guard_detail

// The finding as a sentence, without the export's name: "wrote y[2] beyond its 2 elements".
inline std::string GuardSentence(const GuardRecord& r) {
    using guard_detail::Shortest;
    const std::string i = std::to_string(r.index);
    switch (r.kind) {
        case GuardKind::kBeyond:
            return "wrote " + r.arg + "[" + i + "] beyond its " + std::to_string(r.count) + " element" + (r.count == 1 ? "" : "s");
        case GuardKind::kBefore: return "wrote byte " + i + " before " + r.arg;
        case GuardKind::kTextRoom:
            return "wrote byte " + i + " of the text " + r.arg + ", past its room of " + std::to_string(r.count) + " bytes";
        case GuardKind::kBeforeText: return "wrote byte " + i + " before the text " + r.arg;
        case GuardKind::kPastZero: return "wrote the text " + r.arg + " past its zero, up to byte " + i;
        case GuardKind::kInput: return "changed its input " + r.arg + "[" + i + "] from " + Shortest(r.was) + " to " + Shortest(r.now);
        case GuardKind::kInputText: return "changed its input " + r.arg + " at byte " + i;
    }
    return {};
}

// The record's fields, tab-separated, after kGuardRecordPrefix; the doubles
// as the bits of their IEEE-754 form in hexadecimal, so they come back exact.
inline std::string GuardRecordFields(const GuardRecord& r) {
    std::uint64_t was = 0;
    std::uint64_t now = 0;
    std::memcpy(&was, &r.was, sizeof was);
    std::memcpy(&now, &r.now, sizeof now);
    char bits[48];
    const auto hex = [&bits](std::uint64_t v) {
        const auto res = std::to_chars(bits, bits + sizeof bits, v, 16);
        return std::string(bits, res.ptr);
    };
    return std::string(kGuardKindNames[static_cast<int>(r.kind)]) + "\t" + r.exportName + "\t" + r.arg + "\t" + std::to_string(r.index) +
           "\t" + std::to_string(r.count) + "\t" + hex(was) + "\t" + hex(now);
}

// Reads fields as GuardRecordFields writes them; false for anything else.
inline bool ParseGuardRecord(std::string_view fields, GuardRecord& out) {
    std::string_view parts[7];
    for (int k = 0; k < 7; ++k) {
        const std::size_t tab = fields.find('\t');
        if ((tab == std::string_view::npos) != (k == 6)) return false;
        parts[k] = fields.substr(0, tab);
        fields = tab == std::string_view::npos ? std::string_view{} : fields.substr(tab + 1);
    }
    int kind = -1;
    for (int k = 0; k < static_cast<int>(std::size(kGuardKindNames)); ++k) {
        if (parts[0] == kGuardKindNames[k]) kind = k;
    }
    if (kind < 0 || parts[1].empty() || parts[2].empty()) return false;
    const auto number = [](std::string_view s, std::uint64_t& v, int base) {
        const auto res = std::from_chars(s.data(), s.data() + s.size(), v, base);
        return res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty();
    };
    std::uint64_t was = 0;
    std::uint64_t now = 0;
    if (!number(parts[3], out.index, 10) || !number(parts[4], out.count, 10) || !number(parts[5], was, 16) || !number(parts[6], now, 16)) return false;
    out.kind = static_cast<GuardKind>(kind);
    out.exportName = std::string(parts[1]);
    out.arg = std::string(parts[2]);
    std::memcpy(&out.was, &was, sizeof was);
    std::memcpy(&out.now, &now, sizeof now);
    return true;
}

}  // namespace kvo::gsi

#endif  // KVO_PROTOCOL_GUARD_RECORD_H
