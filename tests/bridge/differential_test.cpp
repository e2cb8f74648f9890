// The library in-process beside the same library through the bridge, call for
// call: sequences read from random bytes (a fixed seed, a fixed length) by the
// call player's reader, with every kind of aliasing between the arguments and
// with the status, null where the library takes null, counts and indices out
// of range and non-finite values. Each call is made on both with the host's
// memory laid out alike, and after every call every byte of the two hosts'
// memory must be equal. Sequences that once diverged are replayed first
// (kRegressions); a new divergence is cut down to the calls that still show
// it and printed, to be added there once it is fixed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends.h"
#include "bridge_route.h"
#include "call_reader.h"
#include "gsi_calls.h"
#include "gsi_library.h"

namespace kvo {
namespace {

using gsi::ArgKind;
using gsi::Extent;

// One host's memory: guards, then the reach every argument lies in, then
// bytes no argument reaches, which stay zero (every text an argument points
// at ends there at the latest). Argument i's own place is i * kHome: apart
// from the others' own places.
constexpr std::size_t kGuard = 64;
constexpr std::size_t kReach = 280;
constexpr std::size_t kHostBytes = kGuard + kReach + 8 + kGuard;
constexpr std::size_t kHome = 40;
constexpr std::uint32_t kNullArg = 0xffffffffU;

struct HostMemory {
    alignas(16) unsigned char bytes[kHostBytes];
    HostMemory() {
        for (std::size_t k = 0; k < kHostBytes; ++k) bytes[k] = static_cast<unsigned char>(k * 37 + 11);
        std::memset(bytes + kGuard + kReach, 0, 8);
    }
    unsigned char* At(std::uint32_t offset) { return bytes + kGuard + offset; }
};

// The most bytes an argument of that kind spans with this library (4 inputs
// at most, texts of at most 21 bytes, a name handed in of at most 16), and
// the boundary it lies on: its element's alignment, as in any host.
std::size_t MostBytes(ArgKind kind) {
    switch (kind) {
        case ArgKind::IntOut: case ArgKind::Status: return 4;
        case ArgKind::TextIn: return 17;
        default: return 32;
    }
}
std::uint32_t Boundary(ArgKind kind) {
    switch (kind) {
        case ArgKind::IntOut: case ArgKind::Status: return 4;
        case ArgKind::TextIn: case ArgKind::TextOut: return 1;
        default: return 8;
    }
}

// One call as read: the export, its by-value arguments, where each pointer
// argument points (kNullArg: null), and the inputs written before the call.
struct Write {
    std::uint32_t offset;
    std::vector<unsigned char> bytes;
};
struct PlannedCall {
    const gsi::ExportInfo* entry = nullptr;
    gsi::ArgValue values[gsi::kMaxArgs] = {};
    std::uint32_t offsets[gsi::kMaxArgs] = {};
    std::vector<Write> writes;

    [[nodiscard]] std::string Text() const {
        std::string text = entry->name;
        for (int i = 0; i < entry->argCount; ++i) {
            const ArgKind kind = entry->args[i].kind;
            text.append(i == 0 ? "(" : ", ").append(entry->args[i].name).append("=");
            if (kind == ArgKind::Real || kind == ArgKind::IgnoredReal) {
                char number[32];
                (void)std::snprintf(number, sizeof number, "%.17g", values[i].real);
                text.append(number);
            } else if (!gsi::IsPointer(kind)) {
                text.append(std::to_string(values[i].integer));
            } else if (offsets[i] == kNullArg) {
                text.append("null");
            } else {
                text.append("@").append(std::to_string(offsets[i]));
            }
        }
        return text.append(")");
    }
};

// Small integers in and out of every range (counts, indices, the compute
// flag) most of the time, else the reader's.
int_T ReadInt(fuzz::Reader& in) {
    const std::uint8_t b = in.Byte();
    return b < 192 ? static_cast<int_T>(b % 6) - 1 : in.Int();
}

// A null pointer only where the library takes one: a text, and values it
// reads none of (a count out of range or 0).
bool MayBeNull(const PlannedCall& call, int arg, const gsi::Sizes& sizes) {
    const gsi::ArgInfo& a = call.entry->args[arg];
    if (a.kind == ArgKind::TextIn || a.kind == ArgKind::TextOut) return true;
    if (a.extent != Extent::CountArgument) return false;
    for (int i = 0; i < call.entry->argCount; ++i) {
        if (call.entry->args[i].kind == ArgKind::Int) return call.values[i].integer < 1 || call.values[i].integer > sizes.numParameters;
    }
    return false;
}

// Reads one call: the export (a byte), then each argument by its kind. A
// pointer: a byte, null (where allowed) for 7 modulo 8, its own place below
// 128, else any boundary of its kind where it fits (so it may share bytes
// with any other argument, an integer with half a real, a text with
// anything); an input array then a flag byte and, unless it is 0 modulo 4,
// its values; a name handed in a flag byte, "restart", a short text or the
// bytes already there.
PlannedCall ReadCall(fuzz::Reader& in, const gsi::Sizes& sizes) {
    PlannedCall call;
    call.entry = &gsi::kExports[in.Byte() % gsi::kExportCount];
    const gsi::ExportInfo& entry = *call.entry;
    for (int i = 0; i < entry.argCount; ++i) {
        const ArgKind kind = entry.args[i].kind;
        gsi::ArgValue& value = call.values[i];
        if (kind == ArgKind::Real || kind == ArgKind::IgnoredReal) value.real = in.Real();
        if (kind == ArgKind::Int || kind == ArgKind::IgnoredInt) value.integer = ReadInt(in);
        if (kind == ArgKind::Char) {
            const std::uint8_t b = in.Byte();
            value.integer = b < 192 ? "ABCDabcdE"[b % 9] : b;
        }
        if (!gsi::IsPointer(kind)) continue;
        const std::uint8_t where = in.Byte();
        if (where % 8 == 7 && MayBeNull(call, i, sizes)) {
            call.offsets[i] = kNullArg;
            continue;
        }
        const std::uint32_t boundary = Boundary(kind);
        const auto places = static_cast<std::uint32_t>((kReach - MostBytes(kind)) / boundary + 1);
        call.offsets[i] = where < 128 ? static_cast<std::uint32_t>(i * kHome) : (where & 0x7fU) % places * boundary;
        Write write{call.offsets[i], {}};
        if (kind == ArgKind::RealsIn || kind == ArgKind::RealsInOut) {
            if (in.Byte() % 4 == 0) continue;
            const std::size_t n = gsi::ElementCount(entry, i, call.values, sizes, gsi::HeldMatrices{});
            for (std::size_t k = 0; k < n; ++k) {
                const real_T v = in.Real();
                const auto* p = reinterpret_cast<const unsigned char*>(&v);
                write.bytes.insert(write.bytes.end(), p, p + sizeof v);
            }
        } else if (kind == ArgKind::TextIn) {
            const std::uint8_t flag = in.Byte() % 3;
            if (flag == 2) continue;
            const std::string text = flag == 0 ? std::string("restart") : std::string(in.Byte() % 8, static_cast<char>(in.Byte()));
            write.bytes.assign(text.begin(), text.end());
            write.bytes.push_back(0);
        }
        if (!write.bytes.empty()) call.writes.push_back(std::move(write));
    }
    return call;
}

// Makes the call on one library in its host's memory.
void MakeCall(const PlannedCall& call, const GsiLibrary& lib, HostMemory& host) {
    for (const Write& w : call.writes) std::memcpy(host.At(w.offset), w.bytes.data(), w.bytes.size());
    gsi::ArgValue values[gsi::kMaxArgs];
    std::copy(std::begin(call.values), std::end(call.values), values);
    for (int i = 0; i < call.entry->argCount; ++i) {
        if (gsi::IsPointer(call.entry->args[i].kind)) values[i].pointer = call.offsets[i] == kNullArg ? nullptr : host.At(call.offsets[i]);
    }
    gsi::Invoke(lib, call.entry->id, values);
}

struct Outcome {
    std::size_t calls = 0;          // calls made
    std::size_t diverged = 0;       // the call that diverged, 1-based; 0 for none
    std::string what;
    std::vector<std::size_t> ends;  // where each call's bytes end in the sequence
};

// Plays a sequence on a fresh copy of the library in-process and a fresh one
// through the bridge; stops at the first call after which the hosts differ.
Outcome Play(const std::vector<std::uint8_t>& bytes, const std::string& bridgedTarget) {
    const auto direct = GsiLibrary::FreshCopy(KVO_BRIDGE_CONTROLLER);
    bridge::BridgeOptions options;
    options.faultTextBytes = 0;  // a fault's text must fit this host's 21 bytes
    const auto bridged = bridge::OpenBridged(bridgedTarget, options);
    HostMemory hosts[2];
    gsi::Sizes sizes = gsi::QuerySizes(*direct);  // a query changes nothing in this library
    fuzz::Reader in(bytes.data(), bytes.size());
    Outcome out;
    while (!in.Done()) {
        const PlannedCall call = ReadCall(in, sizes);
        out.ends.push_back(in.Position());
        MakeCall(call, *direct, hosts[0]);
        MakeCall(call, *bridged, hosts[1]);
        ++out.calls;
        if (call.entry->changesSizes) sizes = gsi::QuerySizes(*direct);
        if (std::memcmp(hosts[0].bytes, hosts[1].bytes, kHostBytes) == 0) continue;
        std::size_t k = 0;
        while (hosts[0].bytes[k] == hosts[1].bytes[k]) ++k;
        char text[160];
        (void)std::snprintf(text, sizeof text, ": byte %td of the host's memory is 0x%02x in-process, 0x%02x bridged",
                            static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(kGuard), hosts[0].bytes[k], hosts[1].bytes[k]);
        out.diverged = out.calls;
        out.what = "call " + std::to_string(out.calls) + " " + call.Text() + text;
        break;
    }
    return out;
}

// The calls of a sequence, one a line.
std::string Calls(const std::vector<std::uint8_t>& bytes) {
    const auto direct = GsiLibrary::FreshCopy(KVO_BRIDGE_CONTROLLER);
    gsi::Sizes sizes = gsi::QuerySizes(*direct);
    fuzz::Reader in(bytes.data(), bytes.size());
    HostMemory host;
    std::string text;
    while (!in.Done()) {
        const PlannedCall call = ReadCall(in, sizes);
        MakeCall(call, *direct, host);
        if (call.entry->changesSizes) sizes = gsi::QuerySizes(*direct);
        text.append("  ").append(call.Text()).append("\n");
    }
    return text;
}

// The diverging sequence cut down to the calls that still make it diverge:
// runs of calls left out, halving their length down to single calls.
std::vector<std::uint8_t> Minimise(std::vector<std::uint8_t> bytes, Outcome out, const std::string& target) {
    bytes.resize(out.ends[out.diverged - 1]);
    for (std::size_t run = std::max<std::size_t>(out.diverged / 2, 1); run >= 1; run /= 2) {
        for (std::size_t end = out.diverged - 1; end >= run;) {
            const std::size_t first = end - run;
            const std::size_t begin = first == 0 ? 0 : out.ends[first - 1];
            std::vector<std::uint8_t> shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(begin));
            shorter.insert(shorter.end(), bytes.begin() + static_cast<std::ptrdiff_t>(out.ends[end - 1]), bytes.end());
            const Outcome again = Play(shorter, target);
            if (again.diverged != 0) {
                bytes = shorter;
                bytes.resize(again.ends[again.diverged - 1]);
                out = again;
                end = std::min(first, out.diverged - 1);
            } else {
                end = first;
            }
        }
        if (run == 1) break;
    }
    return bytes;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        constexpr const char* kDigits = "0123456789abcdef";
        text += kDigits[b >> 4U];
        text += kDigits[b & 15U];
    }
    return text;
}
std::vector<std::uint8_t> FromHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k + 1 < text.size(); k += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(k, 2), nullptr, 16)));
    return bytes;
}

// Minimised sequences that diverged once, each with what it showed.
struct Regression {
    const char* what;
    const char* hex;
};
const Regression kRegressions[] = {
    // A size query whose count and status are one int_T: the host sees the
    // status, the library's size is unchanged. The bridge once took the size
    // from the host's memory, and the calls after it copied too little.
    {"GSI_GetNumX(p, p), then GSI_GetX copied no state", "fe407b8a42d5bb44"},
    {"GSI_GetNumParameters(p, p), then GSI_GetParameters copied no value", "2925c69a0689"},
    {"GSI_GetNumDiscX(p, p), then GSI_GetDiscX copied no value", "8eb87c74c669abab"},
    {"GSI_GetNumX(p, p), then GSI_GetDX wrote no derivative",
     "02104d0e66eb8a389ee8c839c9c00a3d1894c0f32a685999b67b1f29a5e6396e6c8c534f"},
    {"GSI_GetNumU(p, p), then GSI_GetDX sent no inputs",
     "8aeff0fef08142975d8a366f67f247364cbfb49f86ce9126d53f7c0247e0eead671792e6b339ad4896922ec9b127569b7f50837a105c8efc3e95"},
    {"GSI_GetNumY(p, p), then GSI_GetDiscY wrote no output",
     "3ab69da3d60ad05cbc473079a749d6f738dca8ffec10d48474a26b5339dba8a921c0ec37c892be2efe95af90b5e4e381ac2f662cda"},
    {"GSI_GetNumX(p, p), then GSI_GetPartials computed with no state",
     "fe244633bfcf8a6ffbf05e006a7955eda0aa5934ea159be196b81cc7223bfb8a5f2629"},
    {"GSI_GetNumY(p, p), then GSI_GetPartials handed out no C",
     "026262df3f42d9d98bdb475e347f37ac9b2854ca9084466dd82de6894fbf46b0bd92a1067684dcc7c29701a00c638d215bd798c926de24b55c7f676fa8c8b2c7"},
};

class Differential : public ::testing::TestWithParam<Backend> {};

TEST_P(Differential, RegressionsGiveTheHostTheBytesOfTheLibraryInProcess) {
    for (const Regression& r : kRegressions) {
        const Outcome out = Play(FromHex(r.hex), GetParam().controller);
        EXPECT_EQ(out.diverged, 0U) << r.what << ": " << out.what;
    }
}

// Fixed seed and count: 32 sequences of 12 KiB, some 60000 calls.
TEST_P(Differential, RandomSequencesGiveTheHostTheBytesOfTheLibraryInProcess) {
    constexpr int kSequences = 32;
    constexpr std::size_t kBytes = 12 << 10;
    std::mt19937_64 random(27);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same sequences at every run
    std::size_t calls = 0;
    for (int s = 0; s < kSequences; ++s) {
        std::vector<std::uint8_t> bytes(kBytes);
        std::generate(bytes.begin(), bytes.end(), [&random] { return static_cast<std::uint8_t>(random()); });
        const Outcome out = Play(bytes, GetParam().controller);
        calls += out.calls;
        if (out.diverged == 0) continue;
        const std::vector<std::uint8_t> least = Minimise(bytes, out, GetParam().controller);
        ADD_FAILURE() << "sequence " << s << ", after " << calls << " calls in all, " << out.what << "\nminimised, "
                      << Play(least, GetParam().controller).what << ":\n" << Calls(least) << Hex(least);
        return;
    }
    std::printf("%zu calls, no divergence\n", calls);
}

INSTANTIATE_TEST_SUITE_P(Servers, Differential, ::testing::ValuesIn(Backends()),
                         [](const ::testing::TestParamInfo<Backend>& p) { return p.param.name; });

}  // namespace
}  // namespace kvo
