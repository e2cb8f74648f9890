/*
 * Calls one export with its arguments in buffers surrounded by pattern bytes, then works out from
 * memory what the call wrote. CallExport sets the scalar arguments, has MakeBuffer lay out the
 * pointer arguments, runs the call through the session and collects the bridge's reports, all into
 * one CallResult. The CallResult methods only read that record: outputs come from the buffers,
 * stray writes from the surrounding bytes, and changed inputs from a copy taken before the call.
 * The held matrices carry over between calls, so the order of calls matters for the buffer sizes.
 */
#include "call_harness.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "page_guard.h"

namespace kvo::check {

using gsi::ArgKind;

std::string Vector(const std::vector<real_T>& v) {
    std::string s = "(";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i > 0 ? ", " : "") + Number(v[i]);
    return s + ")";
}

// Storage is a guard, the argument's bytes and a second guard. Both scans start next to the data,
// so the offset is that of the nearest broken byte, counted from the data's start: -1 is the byte
// just before it, and bytes is the first one past it. If both guards are broken, the front one is
// reported.
bool ArgBuffer::GuardBroken(std::ptrdiff_t& offset) const {
    for (std::size_t i = kGuardBytes; i-- > 0;) {
        if (storage[i] != kPattern) { offset = static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(kGuardBytes); return true; }
    }
    for (std::size_t i = kGuardBytes + bytes; i < storage.size(); ++i) {
        if (storage[i] != kPattern) { offset = static_cast<std::ptrdiff_t>(i - kGuardBytes); return true; }
    }
    return false;
}

bool ArgBuffer::Changed() const { return bytes != 0 && std::memcmp(data(), before.data(), bytes) != 0; }

// Returns the sentinel both when the export has no status argument and when the call left it
// unwritten, since MakeBuffer puts the sentinel there beforehand.
int_T CallResult::Status() const {
    const ArgBuffer* b = Buffer(ArgKind::Status);
    int_T s = kStatusSentinel;
    if (b != nullptr) std::memcpy(&s, b->data(), sizeof s);
    return s;
}

// The first buffer of that kind, or null. An argument may lack a buffer although the export has
// it: CallExport makes none for a null text or for a y laid over x.
const ArgBuffer* CallResult::Buffer(ArgKind kind) const {
    const auto it = std::find_if(buffers.begin(), buffers.end(), [kind](const ArgBuffer& b) { return b.kind == kind; });
    return it != buffers.end() ? &*it : nullptr;
}

// When y is laid over x, its values are in x's buffer, which RealsOf can read by x's argument
// index. The values are copied out because storage is a plain byte array.
std::vector<real_T> CallResult::Reals() const {
    const ArgBuffer* b = Buffer(ArgKind::RealsOut);
    std::vector<real_T> v;
    if (b == nullptr) return v;
    v.resize(b->bytes / sizeof(real_T));
    if (!v.empty()) std::memcpy(v.data(), b->data(), b->bytes);
    return v;
}

int_T CallResult::IntOut() const {
    const ArgBuffer* b = Buffer(ArgKind::IntOut);
    int_T v = 0;
    if (b != nullptr) std::memcpy(&v, b->data(), sizeof v);
    return v;
}

std::vector<real_T> CallResult::RealsOf(int arg) const {
    std::vector<real_T> v;
    for (const ArgBuffer& b : buffers) {
        if (b.arg != arg) continue;
        v.resize(b.bytes / sizeof(real_T));
        if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(real_T));
    }
    return v;
}

// Without a terminating zero this is the whole buffer, so the read never leaves it; TextProblem is
// what reports the missing zero.
std::string CallResult::Text() const {
    const ArgBuffer* b = Buffer(ArgKind::TextOut);
    if (b == nullptr) return {};
    const std::uint8_t* p = b->data();
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(p, 0, b->bytes));
    return {p, zero != nullptr ? zero : p + b->bytes};
}

// An input argument as it was handed in, whatever the call did to it:
// "u=(0.25, 0.5)", "name=\"restart\"".
std::string InputText(const CallResult& r, int i) {
    const gsi::ArgInfo& a = r.entry->args[i];
    const ArgBuffer* b = nullptr;
    for (const ArgBuffer& k : r.buffers) {
        // cppcheck-suppress useStlAlgorithm ; the argument's last buffer, a search from the end would read no plainer
        if (k.arg == i) b = &k;
    }
    const bool text = a.kind == ArgKind::TextIn;
    if (b == nullptr) return std::string(a.name) + (text ? "=\"\"" : "=()");
    // The saved copy includes the terminating zero that MakeBuffer added, so the last byte is left
    // off.
    if (text) return std::string(a.name) + "=\"" + (b->before.empty() ? std::string() : std::string(b->before.begin(), b->before.end() - 1)) + "\"";
    std::vector<real_T> v(b->bytes / sizeof(real_T));
    if (!v.empty()) std::memcpy(v.data(), b->before.data(), v.size() * sizeof(real_T));
    return std::string(a.name) + "=" + Vector(v);
}

// Shows the call with its input values, from the scalars and the copies saved before the call, so
// a message stays right even if the export overwrote an input. Other pointer arguments appear by
// name alone.
std::string CallResult::Name() const {
    std::string s = std::string(entry->name) + "(";
    for (int i = 0; i < entry->argCount; ++i) {
        if (i > 0) s += ", ";
        const gsi::ArgInfo& a = entry->args[i];
        if (a.kind == ArgKind::Real) s += std::string(a.name) + "=" + Number(values[i].real);
        else if (a.kind == ArgKind::Int) s += std::string(a.name) + "=" + std::to_string(values[i].integer);
        else if (a.kind == ArgKind::Char) s += std::string(a.name) + "='" + std::string(1, static_cast<char>(values[i].integer)) + "'";
        else if (a.kind == ArgKind::RealsIn || a.kind == ArgKind::RealsInOut || a.kind == ArgKind::TextIn) s += InputText(*this, i);
        else s += a.name;
    }
    return s + ")";
}

std::string CallResult::BridgeReport(const gsi::GuardRecord& report) const {
    return (report.exportName == entry->name ? Name() : Name() + ": " + report.exportName) + " " + gsi::GuardSentence(report);
}

namespace {

// These two tests share out the bridge's reports: input records go to InputsWritten, the rest to
// GuardBreaches, which splits them into text and other. Since no kind is in both tests, a report
// does not turn up under two headings.
bool IsInputRecord(const gsi::GuardRecord& r) { return r.kind == gsi::GuardKind::kInput || r.kind == gsi::GuardKind::kInputText; }
bool IsTextRecord(const gsi::GuardRecord& r) {
    return r.kind == gsi::GuardKind::kTextRoom || r.kind == gsi::GuardKind::kBeforeText || r.kind == gsi::GuardKind::kPastZero;
}

}  // namespace

// Gathers breaches from two sources, the guards around the harness's own buffers and the bridge's
// reports. An input text counts as not a text here, because only TextOut is tested.
std::vector<std::string> CallResult::GuardBreaches(Buffers which) const {
    std::vector<std::string> out;
    for (const ArgBuffer& b : buffers) {
        const bool text = b.kind == ArgKind::TextOut;
        if ((which == Buffers::kTexts && !text) || (which == Buffers::kNotTexts && text)) continue;
        std::ptrdiff_t offset = 0;
        if (!b.GuardBroken(offset)) continue;
        // At least 1, because it divides below. With 8-byte elements and 3 of them given, a broken
        // byte at offset 24 or 30 is named as element [3] beyond its 3 elements.
        const std::size_t element = std::max<std::size_t>(gsi::ElementSize(b.kind), 1);
        const char* name = entry->args[b.arg].name;
        std::string where;
        if (offset < 0) {
            where = "byte " + std::to_string(-offset) + " before " + name;
        } else if (b.kind == ArgKind::TextOut) {
            where = "byte " + std::to_string(offset) + " of " + name + ", past the " + std::to_string(kTextBytes) + " bytes given";
        } else {
            where = std::string(name) + "[" + std::to_string(static_cast<std::size_t>(offset) / element) + "] beyond its " +
                    std::to_string(b.bytes / element) + " element" + (b.bytes / element == 1 ? "" : "s");
        }
        out.push_back(Name() + " wrote " + where);
    }
    for (const gsi::GuardRecord& report : bridgeReports) {
        if (IsInputRecord(report)) continue;
        const bool text = IsTextRecord(report);
        if ((which == Buffers::kTexts && !text) || (which == Buffers::kNotTexts && text)) continue;
        out.push_back(BridgeReport(report));
    }
    return out;
}

std::vector<std::string> CallResult::InputsWritten() const {
    std::vector<std::string> out;
    for (const ArgBuffer& b : buffers) {
        // RealsInOut is left out because the export may write it. With y laid over x, the y values
        // land in x's RealsIn buffer and count as a change here.
        if (b.kind != ArgKind::RealsIn && b.kind != ArgKind::TextIn) continue;
        if (!b.Changed()) continue;
        std::string what = Name() + " changed its input " + entry->args[b.arg].name;
        if (b.kind == ArgKind::RealsIn) {
            for (std::size_t i = 0; i < b.bytes / sizeof(real_T); ++i) {
                real_T was = 0;
                real_T now = 0;
                std::memcpy(&was, b.before.data() + i * sizeof(real_T), sizeof was);
                std::memcpy(&now, b.data() + i * sizeof(real_T), sizeof now);
                // Bit for bit: a NaN or -0.0 written over the host's value counts too.
                if (std::bit_cast<std::uint64_t>(was) != std::bit_cast<std::uint64_t>(now)) {
                    what += "[" + std::to_string(i) + "] from " + Number(was) + " to " + Number(now);
                    break;
                }
            }
        }
        out.push_back(what);
    }
    for (const gsi::GuardRecord& report : bridgeReports) {
        if (IsInputRecord(report)) out.push_back(BridgeReport(report));
    }
    return out;
}

// Returns the first problem found, or an empty text if there is none or no text buffer. The zero
// must be looked for first, since the later steps need the length.
std::string CallResult::TextProblem() const {
    const ArgBuffer* b = Buffer(ArgKind::TextOut);
    if (b == nullptr) return {};
    const std::uint8_t* p = b->data();
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(p, 0, b->bytes));
    if (zero == nullptr) return "no terminating zero within " + std::to_string(kTextBytes) + " bytes";
    const auto length = static_cast<std::size_t>(zero - p);
    for (std::size_t i = 0; i < length; ++i) {
        if (p[i] < 0x20 || p[i] > 0x7E) {
            return fmt::format("unprintable byte {:#04x} at {} of the text", p[i], i);
        }
    }
    // Bytes behind the zero should still hold the pattern. The scan starts at length + 1, which is
    // at least 1, so 0 can stand for nothing found. For "ab" the zero is at 2 and the scan starts
    // at 3; a write at 9 reports 3 bytes, then writes up to byte 9.
    std::size_t last = 0;
    for (std::size_t i = length + 1; i < b->bytes; ++i) {
        if (p[i] != kPattern) last = i;
    }
    if (last != 0) {
        return "\"" + Text() + "\" (" + std::to_string(length + 1) + " bytes), then bytes written past its zero up to byte " +
               std::to_string(last);
    }
    return {};
}

// Writes the outputs as hex in memory order and not as decimal numbers, so two recordings match
// only if the bits do: 0.0 and -0.0 differ. On a little-endian host, 1.0 reads 000000000000f03f.
std::string CallResult::Recording() const {
    std::string s = entry->name;
    for (const ArgBuffer& b : buffers) {
        if (!gsi::IsWritten(b.kind)) continue;
        s += " ";
        s += entry->args[b.arg].name;
        s += "=";
        if (b.kind == ArgKind::TextOut) {
            s += "\"" + Text() + "\"";
            continue;
        }
        for (std::size_t i = 0; i < b.bytes; ++i) fmt::format_to(std::back_inserter(s), "{:02x}", b.data()[i]);
    }
    return s;
}

namespace {

// The buffer of pointer argument i: its extent filled with the input's
// values (an input), the sentinel (status) or the pattern, guards around.
ArgBuffer MakeBuffer(const gsi::ExportInfo& entry, int i, const gsi::ArgValue* values, const CallInputs& in, const gsi::Sizes& sizes,
                     const gsi::HeldMatrices& held) {
    const ArgKind kind = entry.args[i].kind;
    ArgBuffer b;
    b.arg = i;
    b.kind = kind;
    // ElementCount is given the scalar values and the held matrices, so CallExport must have set
    // the scalars before this runs.
    b.bytes = kind == ArgKind::TextOut ? kTextBytes
              : kind == ArgKind::TextIn ? in.text.size() + 1
                                        : gsi::ElementCount(entry, i, values, sizes, held) * gsi::ElementSize(kind);
    // y laid over x: x's array holds y as well.
    if (in.yOverX && kind == ArgKind::RealsIn && entry.args[i].extent == gsi::Extent::NumX)
        b.bytes = static_cast<std::size_t>(std::max(std::max(sizes.numX, sizes.numY), 0)) * sizeof(real_T);
    // Everything starts as pattern, guards included, so output bytes the call leaves alone stay
    // recognizable. For y over x, bytes covers the longer of the two: numX 2 and numY 3 give 24
    // bytes.
    b.storage.assign(kGuardBytes * 2 + b.bytes, kPattern);
    if (kind == ArgKind::RealsIn || kind == ArgKind::RealsInOut) {
        const gsi::Extent e = entry.args[i].extent;
        const std::vector<real_T>& content = e == gsi::Extent::NumU ? in.u : e == gsi::Extent::NumX ? in.x : in.values;
        for (std::size_t k = 0; k < b.bytes / sizeof(real_T); ++k) {
            // Missing input values become 0 and surplus ones are ignored: a single 0.25 for three
            // elements gives 0.25, 0, 0.
            const real_T v = k < content.size() ? content[k] : 0.0;
            std::memcpy(b.data() + k * sizeof(real_T), &v, sizeof v);
        }
    } else if (kind == ArgKind::TextIn) {
        std::memcpy(b.data(), in.text.c_str(), b.bytes);
    } else if (kind == ArgKind::Status) {
        std::memcpy(b.data(), &kStatusSentinel, sizeof kStatusSentinel);
    }
    // Taken after the filling, since Changed and InputText treat this copy as what the export was
    // handed.
    b.before.assign(b.data(), b.data() + b.bytes);
    return b;
}

// The index of the argument of kind with extent, or -1.
int ArgOf(const gsi::ExportInfo& entry, ArgKind kind, gsi::Extent extent) {
    for (int i = 0; i < entry.argCount; ++i) {
        if (entry.args[i].kind == kind && entry.args[i].extent == extent) return i;
    }
    return -1;
}

// What met the guard page, named by argument and element.
std::string DescribeFault(const CallResult& r, const PagedArrays::Fault& f) {
    if (f.arg < 0) return "touched a guard page";
    const gsi::ArgInfo& a = r.entry->args[f.arg];
    const ArgBuffer* b = nullptr;
    for (const ArgBuffer& k : r.buffers) {
        // cppcheck-suppress useStlAlgorithm ; the argument's last buffer, a search from the end would read no plainer
        if (k.arg == f.arg) b = &k;
    }
    const char* verb = f.write ? "wrote" : "read";
    const std::size_t element = std::max<std::size_t>(gsi::ElementSize(a.kind), 1);
    const std::size_t count = b != nullptr ? b->bytes / element : 0;
    if (a.kind == ArgKind::TextIn || a.kind == ArgKind::TextOut) {
        return fmt::format("{} byte {} of {}, past the {} bytes {}", verb, f.element, a.name, count, a.kind == ArgKind::TextIn ? "of the text and its zero" : "given");
    }
    return fmt::format("{} {}[{}], past its {} element{}", verb, a.name, f.element, count, count == 1 ? "" : "s");
}

}  // namespace

CallResult CallExport(ChildSession& session, gsi::ExportId id, const CallInputs& in, const gsi::Sizes& sizes,
                      gsi::HeldMatrices& held) {
    CallResult r;
    r.entry = &gsi::ExportOf(id);
    const gsi::ExportInfo& entry = *r.entry;
    // Scalars come first in a loop of their own, because a buffer's size may depend on a scalar
    // that stands later in the argument list.
    for (int i = 0; i < entry.argCount; ++i) {
        switch (entry.args[i].kind) {
            case ArgKind::Real: r.values[i].real = in.t; break;
            case ArgKind::Int: r.values[i].integer = in.integer; break;
            // Through unsigned char, so that a character above 0x7F does not become a negative
            // integer.
            case ArgKind::Char: r.values[i].integer = static_cast<unsigned char>(in.which); break;
            default: break;
        }
    }
    r.buffers.reserve(static_cast<std::size_t>(entry.argCount));
    for (int i = 0; i < entry.argCount; ++i) {
        const ArgKind kind = entry.args[i].kind;
        if (!gsi::IsPointer(kind)) continue;
        if (kind == ArgKind::TextOut && in.nullText) {
            r.values[i].pointer = nullptr;
            continue;
        }
        if (in.yOverX && kind == ArgKind::RealsOut && entry.args[i].extent == gsi::Extent::NumY &&
            ArgOf(entry, ArgKind::RealsIn, gsi::Extent::NumX) >= 0) {
            continue;  // set below to x's array
        }
        r.buffers.push_back(MakeBuffer(entry, i, r.values, in, sizes, held));
        r.values[i].pointer = r.buffers.back().data();
    }
    // Done after the loop because x may come after y in the argument list and its buffer must
    // exist first.
    if (in.yOverX) {
        const int x = ArgOf(entry, ArgKind::RealsIn, gsi::Extent::NumX);
        const int y = ArgOf(entry, ArgKind::RealsOut, gsi::Extent::NumY);
        if (x >= 0 && y >= 0) r.values[y].pointer = r.values[x].pointer;
    }
    if (in.pageGuards) {
        PagedArrays paged;
        for (ArgBuffer& b : r.buffers) {
            r.values[b.arg].pointer = paged.Add(b.storage.data(), kGuardBytes, b.bytes, b.arg, gsi::ElementSize(b.kind));
        }
        const PagedArrays::Fault fault = paged.Run([&] { session.Call(id, r.values); });
        // After a fault the call did not run to its end, so the session is given up and the fault
        // is kept as text for the caller.
        if (fault.happened) {
            session.Abandon();
            r.pageFault = DescribeFault(r, fault);
        }
        // The paged arrays go away with this block, so their contents return to storage and the
        // pointers are set back to it. Index k relies on the buffers having been added in this
        // same order.
        for (std::size_t k = 0; k < r.buffers.size(); ++k) {
            paged.CopyBack(k, r.buffers[k].storage.data());
            r.values[r.buffers[k].arg].pointer = r.buffers[k].data();
        }
    } else {
        session.Call(id, r.values);
    }
    r.bridgeReports = session.TakeGuardReports();
    // GSI_GetPartials changes what later calls must be sized for, so held is updated with the
    // status of this call. The same held object has to be passed to the calls that follow.
    if (id == gsi::ExportId::GSI_GetPartials) held.After(sizes, static_cast<int_T>(in.which), in.integer, r.Status());
    return r;
}

}  // namespace kvo::check
