// One export call with every pointer argument in a buffer of its own,
// surrounded by guard bytes: the argument table says which arguments are
// read or written and how many elements each spans, so one function serves
// all 28 exports.
#ifndef KVO_CHECK_CALL_HARNESS_H
#define KVO_CHECK_CALL_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "gsi_calls.h"
#include "isolated.h"
#include "number_text.h"

namespace kvo::check {

inline constexpr std::size_t kGuardBytes = 64;
inline constexpr std::size_t kTextBytes = 256;  // room given to a text out
inline constexpr std::uint8_t kPattern = 0xA5;
inline constexpr int_T kStatusSentinel = -1234567;

// The operating point and the by-value arguments of a call.
struct CallInputs {
    real_T t = 0.0;
    std::vector<real_T> u;
    std::vector<real_T> x;
    std::vector<real_T> values;  // GSI_SetParameters
    int_T integer = 0;           // the Int argument: index, count or compute flag
    char which = 'A';
    std::string text = "restart";  // a text in
    bool nullText = false;         // a null text out buffer
    // GSI_GetY and GSI_GetDiscY write y over the host's x (one array of
    // max(nx, ny) elements), as a host that lays them over each other does.
    bool yOverX = false;
    // Every array ends at a page that faults on any access (PagedArrays).
    bool pageGuards = false;
};

struct ArgBuffer {
    int arg = -1;
    gsi::ArgKind kind = gsi::ArgKind::Real;
    std::size_t bytes = 0;  // the extent in bytes (kTextBytes for a text out)
    std::vector<std::uint8_t> storage;  // guard, extent, guard
    std::vector<std::uint8_t> before;   // the extent before the call
    std::uint8_t* data() { return storage.data() + kGuardBytes; }
    [[nodiscard]] const std::uint8_t* data() const { return storage.data() + kGuardBytes; }
    // Offset of the first changed guard byte from the start of the extent
    // (negative before it), or 0 with ok false when both guards are intact.
    [[nodiscard]] bool GuardBroken(std::ptrdiff_t& offset) const;
    [[nodiscard]] bool Changed() const;
};

struct CallResult {
    const gsi::ExportInfo* entry = nullptr;
    std::vector<ArgBuffer> buffers;
    gsi::ArgValue values[gsi::kMaxArgs] = {};
    // Through the bridge in guard mode: what the bridge reported of the call
    // (writes the host's buffers cannot show).
    std::vector<gsi::GuardRecord> bridgeReports;
    // With pageGuards: the access that met a guard page and ended the call
    // ("read u[2], past its 2 elements"), empty if none.
    std::string pageFault;
    [[nodiscard]] int_T Status() const;
    [[nodiscard]] const ArgBuffer* Buffer(gsi::ArgKind kind) const;
    // The doubles of the first written real array.
    [[nodiscard]] std::vector<real_T> Reals() const;
    [[nodiscard]] int_T IntOut() const;
    // The doubles of argument arg's buffer as the call left them.
    [[nodiscard]] std::vector<real_T> RealsOf(int arg) const;
    [[nodiscard]] std::string Text() const;
    // "GSI_GetY(t=0, u, x, y, status)"
    [[nodiscard]] std::string Name() const;

    // Problems found after the call, each one short phrase, empty if none.
    // Writes outside a buffer: of every buffer, of the text outs alone (which
    // the texts, parameters and signals checks own), or of all the others.
    // The bridge's records count with them, filed by their kind.
    enum class Buffers { kAll, kTexts, kNotTexts };
    [[nodiscard]] std::vector<std::string> GuardBreaches(Buffers which = Buffers::kAll) const;
    [[nodiscard]] std::vector<std::string> InputsWritten() const;   // read-only arguments changed
    // Text out problems: no zero within the room, unprintable bytes, bytes written after the zero.
    [[nodiscard]] std::string TextProblem() const;
    // The written bytes of every out argument, as hex, for comparisons.
    [[nodiscard]] std::string Recording() const;
    // A record of the bridge's with the call named as Name() names it.
    [[nodiscard]] std::string BridgeReport(const gsi::GuardRecord& report) const;
};

// Makes the call. Extents come from sizes and held (which it updates for
// GSI_GetPartials).
CallResult CallExport(ChildSession& session, gsi::ExportId id, const CallInputs& in, const gsi::Sizes& sizes,
                      gsi::HeldMatrices& held);

// A status the call wrote and that is not 0 (the sentinel left in place is
// the status check's finding, not the caller's).
inline bool WroteFailure(int_T status) { return status != 0 && status != kStatusSentinel; }

// The shortest text that reads back as v.
inline std::string Number(double v) { return ExactNumber(v); }
std::string Vector(const std::vector<real_T>& v);

}  // namespace kvo::check

#endif  // KVO_CHECK_CALL_HARNESS_H
