/*
 * Writes a SavedState to a flat byte array, reads one back with checks, and keeps the set of state
 * objects alive in the process. SerializeState builds the array with ByteWriter and closes it with
 * a checksum over the bytes before it; DeserializeState tests the array and then reads the same
 * fields in the same order with ByteReader, so a change of one needs the same change in the other
 * and a new format version. StateRegistry keeps no data of its own: its methods share one set of
 * pointers, guarded by one spin lock.
 */
#include "fmu_state.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <stdexcept>

#include "spin_lock.h"

namespace kvo::fmu {
namespace {

constexpr char kMagic[8] = {'K', 'V', 'O', 'F', 'M', 'U', 'S', 'T'};

std::uint64_t Fnv1a(const std::uint8_t* data, std::size_t n) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < n; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

const char* KindName(int kind) { return kind == 0 ? "Model Exchange" : "Co-Simulation"; }

std::atomic_flag registryBusy = ATOMIC_FLAG_INIT;
// Callers hold registryBusy while they use the set; it has no lock of its own.
std::set<SavedState*>& LiveStates() {
    static auto* live = new std::set<SavedState*>;  // never destroyed: importers may free late
    return *live;
}

}  // namespace

void ByteWriter::Bytes(const std::uint8_t* data, std::size_t n) {
    // An empty vector may give a null data(), which memcpy must not get even for zero bytes.
    if (n == 0) return;
    const std::size_t at = out_.size();
    out_.resize(at + n);
    std::memcpy(out_.data() + at, data, n);
}
void ByteWriter::U32(std::uint32_t v) {
    // Lowest byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void ByteWriter::U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the bit pattern, so a value comes back exactly; RestoreState compares times and states
// without a tolerance.
void ByteWriter::F64(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    U64(bits);
}

void ByteReader::Need(std::size_t n) const {
    // at_ never passes size_, so the subtraction cannot wrap, while at_ + n could.
    if (n > size_ - at_) {
        throw std::runtime_error("cut short: " + std::to_string(n) + " more bytes needed at byte " + std::to_string(at_) +
                                 " of " + std::to_string(size_));
    }
}
std::uint8_t ByteReader::U8() {
    Need(1);
    return data_[at_++];
}
std::uint32_t ByteReader::U32() {
    Need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data_[at_++]) << (8 * i);
    return v;
}
std::uint64_t ByteReader::U64() {
    Need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(data_[at_++]) << (8 * i);
    return v;
}
double ByteReader::F64() {
    const std::uint64_t bits = U64();
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
std::size_t ByteReader::Count(std::size_t each) {
    const std::uint32_t n = U32();
    // Dividing avoids an overflow of n * each: with 20 bytes left and items of 8, 20 / 8 = 2, so a
    // count of 3 is refused. each must not be 0.
    if (n > (size_ - at_) / each) {
        throw std::runtime_error("cut short: " + std::to_string(n) + " items announced at byte " + std::to_string(at_) + ", " +
                                 std::to_string(size_ - at_) + " bytes left");
    }
    return n;
}

const std::uint8_t* ByteReader::Bytes(std::size_t n) {
    Need(n);
    const std::uint8_t* p = data_ + at_;
    at_ += n;
    return p;
}

std::vector<std::uint8_t> SerializeState(const SavedState& state) {
    std::vector<std::uint8_t> out;
    out.reserve(64 + state.token.size() + 8 * state.x.size() + state.length);
    ByteWriter w(out);
    w.Bytes(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): bytes of a text
    w.U32(kStateFormatVersion);
    w.U32(static_cast<std::uint32_t>(state.fmiVersion));
    w.U32(static_cast<std::uint32_t>(state.kind));
    w.U32(static_cast<std::uint32_t>(state.token.size()));
    w.Bytes(reinterpret_cast<const std::uint8_t*>(state.token.data()), state.token.size());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): bytes of a text
    w.U32(state.mode);
    w.F64(state.time);
    w.U32(static_cast<std::uint32_t>(state.x.size()));
    for (double v : state.x) w.F64(v);
    w.U64(state.length);
    // The journal may have grown since the state was saved; only its first length bytes belong to
    // the state.
    w.Bytes(state.journal->data(), state.length);
    // The sum is taken before U64 appends to out, so it does not cover itself.
    w.U64(Fnv1a(out.data(), out.size()));
    return out;
}

SavedState DeserializeState(const std::uint8_t* data, std::size_t size, const std::string& token, int fmiVersion,
                            int kind) {
    if (data == nullptr && size > 0) throw std::runtime_error("a null array of " + std::to_string(size) + " bytes");
    constexpr std::size_t kSmallest = sizeof kMagic + 4 + 8;
    if (size < kSmallest || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        throw std::runtime_error(size < sizeof kMagic ? "cut short: " + std::to_string(size) + " bytes are no FMU state"
                                                      : "not an FMU state of this wrapper (its first bytes differ)");
    }
    ByteReader header(data + sizeof kMagic, size - sizeof kMagic);
    const std::uint32_t version = header.U32();
    // Tested before the checksum, so that a state of another format is reported as such and not as
    // damaged.
    if (version != kStateFormatVersion) {
        throw std::runtime_error("an FMU state of format version " + std::to_string(version) + ", this FMU reads version " +
                                 std::to_string(kStateFormatVersion));
    }
    ByteReader tail(data + size - 8, 8);
    if (tail.U64() != Fnv1a(data, size - 8)) {
        throw std::runtime_error("the checksum does not match: the state is damaged or cut short");
    }
    // This reader ends before the checksum, so done() below means that the fields fill the array
    // exactly.
    ByteReader r(data, size - 8);
    r.Bytes(sizeof kMagic);
    r.U32();
    SavedState state;
    state.fmiVersion = static_cast<int>(r.U32());
    state.kind = static_cast<int>(r.U32());
    const std::uint32_t tokenLength = r.U32();
    const std::uint8_t* tokenBytes = r.Bytes(tokenLength);
    state.token.assign(tokenBytes, tokenBytes + tokenLength);
    if (state.token != token) {
        throw std::runtime_error("a state of another FMU: its token is '" + state.token + "', this FMU's '" + token + "'");
    }
    if (state.fmiVersion != fmiVersion || state.kind != kind) {
        throw std::runtime_error("a state of an FMI " + std::to_string(state.fmiVersion) + " " + KindName(state.kind) +
                                 " instance, this one is FMI " + std::to_string(fmiVersion) + " " + KindName(kind));
    }
    state.mode = r.U32();
    state.time = r.F64();
    state.x.resize(r.Count(8));
    std::generate(state.x.begin(), state.x.end(), [&r] { return r.F64(); });
    const std::uint64_t length = r.U64();
    // Compared as 64 bits before the cast: where size_t has 32 bits, a length of 2^32 + 5 would
    // otherwise become 5. Bytes then makes the exact test.
    if (length > size - r.at()) throw std::runtime_error("cut short: a journal of " + std::to_string(length) + " bytes announced");
    const std::uint8_t* journal = r.Bytes(static_cast<std::size_t>(length));
    if (!r.done()) throw std::runtime_error("trailing bytes after the journal");
    state.journal = std::make_shared<const Journal>(journal, journal + length);
    state.length = static_cast<std::size_t>(length);
    return state;
}

StateRegistry& StateRegistry::Get() {
    static StateRegistry registry;
    return registry;
}

void* StateRegistry::Add(std::unique_ptr<SavedState> state) {
    const SpinLock lock(registryBusy);
    return *LiveStates().insert(state.release()).first;
}

// Looks the address up without reading through it, so a stale pointer is not dereferenced here.
const SavedState* StateRegistry::Find(void* handle) {
    const SpinLock lock(registryBusy);
    const auto it = LiveStates().find(static_cast<SavedState*>(handle));
    return it == LiveStates().end() ? nullptr : *it;
}

bool StateRegistry::Remove(void* handle) {
    SavedState* state = nullptr;
    {
        // The lock covers the lookup and the erase together, so of two calls with one handle only
        // one deletes; the delete itself runs after the lock is released.
        const SpinLock lock(registryBusy);
        const auto it = LiveStates().find(static_cast<SavedState*>(handle));
        if (it == LiveStates().end()) return false;
        state = *it;
        LiveStates().erase(it);
    }
    delete state;  // NOLINT(cppcoreguidelines-owning-memory): the registry owns what Add released
    return true;
}

}  // namespace kvo::fmu
