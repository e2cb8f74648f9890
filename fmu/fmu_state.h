// FMU states of an instance over a GSI library. A GSI library keeps its run
// in statics that no export saves or restores, so a state is the way to the
// point instead: the instance's journal of the FMI calls that changed the run
// since the library was loaded (the importer's values included), replayed
// into a fresh load of the library. The library and the wrapper's own
// integrator are deterministic, so the replay arrives at the same point bit
// for bit; the state also keeps that point (time, states, mode) to check it.
//
// The serialized form (little-endian, as every platform of the FMU is):
//   "KVOFMUST"  u32 format version  u32 FMI version  u32 kind (0 ME, 1 CS)
//   u32 token length, the token  u32 mode  f64 time  u32 n, n f64 states
//   u64 journal length, the journal  u64 FNV-1a of every byte before it
#ifndef KVO_FMU_FMU_STATE_H
#define KVO_FMU_FMU_STATE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvo::fmu {

inline constexpr std::uint32_t kStateFormatVersion = 1;

// What the journal holds: one byte names the call, its arguments follow.
enum class JournalOp : std::uint8_t {
    kSetupExperiment = 1,   // f64 start, u8 stop defined, f64 stop, u8 tolerance defined, f64 tolerance
    kEnterInitialization,   //
    kExitInitialization,    //
    kEnterEventMode,        //
    kEnterContinuousTime,   //
    kSetReal,               // u32 n, n × (u32 value reference, f64 value)
    kGetReal,               // u32 n, n × u32 value reference
    kSetTime,               // f64 t
    kSetStates,             // u32 n, n f64
    kGetDerivatives,        //
    kUpdateDiscreteStates,  //
    kDoStep,                // f64 communication point, f64 step size
    kDerivative,            // u32 n, n u32 unknowns, u32 n, n u32 knowns
    kTerminate,             //
    kSetInputDerivatives,   // u32 n, n × (u32 value reference, f64 slope)
};

// Appends to a journal (or any byte vector) in the serialized byte order.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void U8(std::uint8_t v) { out_.push_back(v); }
    void U32(std::uint32_t v);
    void U64(std::uint64_t v);
    void F64(double v);
    void Bytes(const std::uint8_t* data, std::size_t n);

private:
    std::vector<std::uint8_t>& out_;
};

// Reads what ByteWriter wrote; running past the end throws
// std::runtime_error (a cut-short state), never reads beyond it.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t U8();
    std::uint32_t U32();
    std::uint64_t U64();
    double F64();
    const std::uint8_t* Bytes(std::size_t n);
    bool done() const { return at_ == size_; }
    // A count of items of `each` bytes that follow, checked against what is
    // left before anything is made that large.
    std::size_t Count(std::size_t each);
    std::size_t at() const { return at_; }

private:
    void Need(std::size_t n) const;
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

using Journal = std::vector<std::uint8_t>;

// One saved state: the journal it is a prefix of (shared with the instance
// and other states; only ever appended to) and the point it leads to.
struct SavedState {
    std::string token;
    int fmiVersion = 0;
    int kind = 0;
    std::shared_ptr<const Journal> journal;
    std::size_t length = 0;
    unsigned mode = 0;
    double time = 0.0;
    std::vector<double> x;
};

std::vector<std::uint8_t> SerializeState(const SavedState& state);
// Checks everything before it trusts anything: the magic, the format
// version, the length, the checksum, then the token, version and kind
// against the instance's. Throws std::runtime_error with the reason.
SavedState DeserializeState(const std::uint8_t* data, std::size_t size, const std::string& token, int fmiVersion,
                            int kind);

// The states alive in this process (as the instance registry): a pointer an
// importer passes is looked up first, so a freed or foreign one is an error.
class StateRegistry {
public:
    static StateRegistry& Get();
    void* Add(std::unique_ptr<SavedState> state);
    const SavedState* Find(void* handle);
    bool Remove(void* handle);
};

}  // namespace kvo::fmu

#endif  // KVO_FMU_FMU_STATE_H
