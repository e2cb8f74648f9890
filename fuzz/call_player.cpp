#include "call_player.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "call_reader.h"
#include "gsi_calls.h"

namespace kvo::fuzz {
namespace {

using gsi::ArgKind;
using gsi::ExportId;

[[noreturn]] void Fail(const char* call, const std::string& what) {
    const std::string message = std::string("invariant broken after ") + call + ": " + what + "\n";
    (void)std::fputs(message.c_str(), stderr);
    std::abort();
}

std::uint64_t Bits(real_T v) { return std::bit_cast<std::uint64_t>(v); }
bool SameBits(real_T a, real_T b) { return Bits(a) == Bits(b); }

// What a status or count holds before the call.
constexpr int_T kStatusUnset = 0x5A5A5A5A;

// ---------------------------------------------------------------------------
// Host-owned buffers with guard bytes on both sides. They live in the
// player's own frame, where the address sanitizer also sees anything beyond
// the guards, and cost no heap block: a call makes several.
constexpr std::uint8_t kGuardByte = 0xA5;

// The most elements a buffer of the player holds: every extent of this
// library's calls is at most 4 (its inputs), and its texts are at most 21 bytes.
template <typename T>
constexpr std::size_t kMaxElements = sizeof(T) == 1 ? 32 : 8;

// The bytes still hold the guard byte they were filled with (a word at a time:
// the checks run after every call).
bool AllGuard(const void* first, std::size_t bytes) {
    constexpr std::uint64_t kGuardWord = 0x0101010101010101ULL * kGuardByte;
    const auto* p = static_cast<const std::uint8_t*>(first);
    std::size_t k = 0;
    for (; k + 8 <= bytes; k += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + k, 8);
        if (word != kGuardWord) return false;
    }
    for (; k < bytes; ++k) {
        if (p[k] != kGuardByte) return false;
    }
    return true;
}

// n elements of T between two guards of 32 bytes each, every byte of it set
// to the guard byte.
template <typename T>
class Guarded {
public:
    static constexpr std::size_t kGuardElements = 32 / sizeof(T);

    explicit Guarded(std::size_t n) : n_(n) {
        if (n > kMaxElements<T>) Fail("the player", "a buffer larger than the player holds");
        std::memset(storage_.data(), kGuardByte, sizeof storage_);
    }
    T* data() { return storage_.data() + kGuardElements; }
    [[nodiscard]] const T* data() const { return storage_.data() + kGuardElements; }
    [[nodiscard]] std::size_t size() const { return n_; }

    // Everything around the n elements still holds the guard bytes.
    void CheckGuards(const char* call) const {
        if (!AllGuard(storage_.data(), kGuardElements * sizeof(T))) Fail(call, "wrote before the buffer");
        const std::size_t after = kGuardElements + n_;
        if (!AllGuard(storage_.data() + after, (storage_.size() - after) * sizeof(T))) {
            Fail(call, "wrote beyond the buffer");
        }
    }

private:
    std::size_t n_;
    std::array<T, kMaxElements<T> + 2 * kGuardElements> storage_;
};

// An array of n reals, every entry marked unwritten.
class RealBuffer {
public:
    explicit RealBuffer(std::size_t n) : mem_(n) {
        for (std::size_t k = 0; k < n; ++k) mem_.data()[k] = std::bit_cast<real_T>(kUnwritten);
    }
    real_T* data() { return mem_.data(); }
    [[nodiscard]] const real_T* data() const { return mem_.data(); }
    [[nodiscard]] real_T Get(std::size_t k) const { return mem_.data()[k]; }
    void Set(std::size_t k, real_T v) { mem_.data()[k] = v; }
    [[nodiscard]] std::size_t size() const { return mem_.size(); }
    void CheckGuards(const char* call) const { mem_.CheckGuards(call); }

    // Guards intact, and exactly the first `written` entries written.
    void Check(const char* call, std::size_t written) const {
        mem_.CheckGuards(call);
        for (std::size_t k = 0; k < mem_.size(); ++k) {
            const bool wasWritten = Bits(Get(k)) != kUnwritten;
            if (wasWritten != (k < written)) {
                Fail(call, "entry " + std::to_string(k) + (k < written ? " not written" : " written"));
            }
        }
    }

private:
    Guarded<real_T> mem_;
};

// A text buffer of capacity bytes, filled with the guard byte. The exports'
// text buffers carry no length: the longest text they write is 21 bytes.
class TextBuffer {
public:
    static constexpr std::size_t kCapacity = 32;
    TextBuffer() : mem_(kCapacity) {}
    char* data() { return mem_.data(); }

    // The buffer holds exactly text and its zero, the rest untouched.
    void CheckHolds(const char* call, const char* text) const {
        mem_.CheckGuards(call);
        const std::size_t n = std::strlen(text) + 1;
        if (std::memcmp(mem_.data(), text, n) != 0) Fail(call, std::string("text is not \"") + text + "\"");
        CheckFrom(call, n, "wrote beyond the terminating zero");
    }
    void CheckUntouched(const char* call) const {
        mem_.CheckGuards(call);
        CheckFrom(call, 0, "wrote into a buffer it must leave alone");
    }

private:
    void CheckFrom(const char* call, std::size_t first, const char* what) const {
        if (!AllGuard(mem_.data() + first, mem_.size() - first)) Fail(call, what);
    }

    Guarded<char> mem_;
};

// ---------------------------------------------------------------------------
// One call: its arguments as read from the input, and the host storage the
// pointer arguments point into.
struct Argument {
    std::vector<real_T> read;          // RealsIn, RealsInOut: the values read, exactly as many as the call reads
    std::optional<RealBuffer> reals;   // RealsInOut, RealsOut
    std::optional<Guarded<int_T>> integer;  // IntOut, Status
    std::optional<TextBuffer> text;    // TextOut
    std::vector<char> name;            // TextIn: the text and its zero, nothing more
    bool null = false;                 // the pointer passed is null
};

struct Call {
    const gsi::ExportInfo* entry = nullptr;
    bool aliased = false;  // x and y are one host array
    gsi::ArgValue values[gsi::kMaxArgs] = {};
    Argument args[gsi::kMaxArgs];

    [[nodiscard]] const char* name() const { return entry->name; }
    [[nodiscard]] ExportId id() const { return entry->id; }
    // The first argument of that kind.
    [[nodiscard]] int Find(ArgKind kind) const {
        for (int i = 0; i < entry->argCount; ++i) {
            if (entry->args[i].kind == kind) return i;
        }
        Fail(entry->name, "the call table lacks an argument the player reads");
    }
    [[nodiscard]] const Argument& Of(ArgKind kind) const { return args[Find(kind)]; }
    // The index of the argument of that name in gsi_exports.h.
    [[nodiscard]] std::size_t IndexOf(const char* argName) const {
        for (int i = 0; i < entry->argCount; ++i) {
            if (std::strcmp(entry->args[i].name, argName) == 0) return static_cast<std::size_t>(i);
        }
        Fail(entry->name, std::string("the call table has no argument ") + argName);
    }
    [[nodiscard]] const Argument& Named(const char* argName) const { return args[IndexOf(argName)]; }
    [[nodiscard]] int_T IntOf(ArgKind kind) const { return values[Find(kind)].integer; }
    [[nodiscard]] real_T RealOf(ArgKind kind) const { return values[Find(kind)].real; }
    [[nodiscard]] int_T Status() const { return *args[gsi::StatusIndex(*entry)].integer->data(); }
    [[nodiscard]] int_T IntOut() const { return *Of(ArgKind::IntOut).integer->data(); }
};

// ---------------------------------------------------------------------------
// What a host may rely on, tracked along the sequence.
constexpr gsi::Sizes kSizesBeforeStart{0, 0, 0, 1, 2};
constexpr gsi::Sizes kSizesStarted{4, 1, 1, 1, 2};
constexpr real_T kPeriod = 0.005;
constexpr real_T kDefaultParameters[2] = {-0.033, -8.0};
constexpr const char* kParameterNames[3] = {"c_damping", "k_stiffness", "null"};

struct FixedText {
    const char* text;
    int_T status;  // with a buffer; a null buffer gets status 1
    ExportId id;
};
constexpr FixedText kFixedTexts[] = {{"02.01", 0, ExportId::GSI_GetVersionNumber},
                                     {"ZEMRIK/KVO", 0, ExportId::GSI_GetSourceCreator},
                                     {"", 1, ExportId::GSI_GetZanthModelName},
                                     {"kvo_controller", 0, ExportId::GSI_GetModelName}};

// The call left exactly the expected status.
void ExpectStatus(const Call& call, int_T expected) {
    const int_T status = call.Status();
    if (status != expected) {
        Fail(call.name(), "status " + std::to_string(status) + ", expected " + std::to_string(expected));
    }
}

// The name of GSI_GetSensorAction: a flag byte (bit 0: null, bit 1:
// "restart"), else a length (modulo 16) and that many bytes.
void ReadName(Reader& in, Argument& arg, gsi::ArgValue& value) {
    const std::uint8_t flags = in.Byte();
    if ((flags & 2) != 0) {
        const std::string restart = "restart";
        arg.name.assign(restart.begin(), restart.end());
    } else {
        const std::uint8_t n = in.Byte() % 16;
        for (std::uint8_t k = 0; k < n; ++k) arg.name.push_back(static_cast<char>(in.Byte()));
    }
    // Exactly the text's bytes, so that reading past its zero is a sanitizer report.
    arg.name.push_back('\0');
    arg.null = (flags & 1) != 0;
    value.pointer = arg.null ? nullptr : arg.name.data();
}

// A text buffer: a flag byte, bit 0 for a null buffer.
void ReadTextBuffer(Reader& in, Argument& arg, gsi::ArgValue& value) {
    arg.null = (in.Byte() & 1) != 0;
    arg.text.emplace();
    value.pointer = arg.null ? nullptr : arg.text->data();
}

// What holds for every export: no write around any host buffer; an output
// array is written whole by a successful call and left alone by any other;
// arrays the library may change in the call come back bit for bit.
void CheckArguments(const Call& call) {
    for (int i = 0; i < call.entry->argCount; ++i) {
        const Argument& arg = call.args[i];
        switch (call.entry->args[i].kind) {
            case ArgKind::RealsInOut:
                arg.reals->CheckGuards(call.name());
                for (std::size_t k = 0; k < arg.read.size(); ++k) {
                    if (!SameBits(arg.reals->Get(k), arg.read[k])) {
                        Fail(call.name(), std::string(call.entry->args[i].name) + " not given back as it was");
                    }
                }
                break;
            case ArgKind::RealsOut:
                arg.reals->Check(call.name(), call.Status() == 0 ? arg.reals->size() : 0);
                break;
            case ArgKind::IntOut: case ArgKind::Status: arg.integer->CheckGuards(call.name()); break;
            default: break;
        }
    }
}

void FixedTextOutcome(const Call& call) {
    const FixedText* fixed =
        std::find_if(std::begin(kFixedTexts), std::end(kFixedTexts), [&](const FixedText& t) { return t.id == call.id(); });
    const Argument& buffer = call.Of(ArgKind::TextOut);
    // A null buffer gets nothing, and status 1.
    ExpectStatus(call, buffer.null ? 1 : fixed->status);
    if (buffer.null) {
        buffer.text->CheckUntouched(call.name());
    } else {
        buffer.text->CheckHolds(call.name(), fixed->text);
    }
}

void ParameterNameOutcome(const Call& call) {
    const int_T index = call.IntOf(ArgKind::Int);
    const Argument& buffer = call.Of(ArgKind::TextOut);
    // Only an index of the name table with a buffer gets a name.
    const bool named = !buffer.null && index >= 0 && index <= 2;
    ExpectStatus(call, named ? 0 : 1);
    if (named) {
        buffer.text->CheckHolds(call.name(), kParameterNames[index]);
    } else {
        buffer.text->CheckUntouched(call.name());
    }
}

void SensorActionOutcome(const Call& call) {
    const Argument& name = call.Of(ArgKind::TextIn);
    ExpectStatus(call, name.null ? 1 : 0);
    const int_T expected = !name.null && std::strcmp(name.name.data(), "restart") == 0 ? 1 : 0;
    if (call.IntOut() != expected) Fail(call.name(), "flag " + std::to_string(call.IntOut()));
}

class Player {
public:
    explicit Player(const ExportTable& exports) : exports_(exports) {}

    void Play(Reader& in) {
        while (!in.Done()) Step(in);
    }

private:
    void Step(Reader& in);
    void ReadArguments(Reader& in, Call& call) const;
    void ReadInputArray(Reader& in, Call& call, int i) const;
    static void AliasOutputsToStates(Call& call);
    void CheckOutcome(const Call& call);

    void Initialized(const Call& call);
    void SizeQueryOutcome(const Call& call) const;
    void ParametersSet(const Call& call);
    void CheckParameters(const char* call, const real_T* values) const;
    void ReadBackParameters(const char* call) const;
    void Evaluated(const Call& call);
    void DeltaTOutcome(const Call& call);
    void RestartSignals(const Call& call);
    void PartialsOutcome(const Call& call);

    [[nodiscard]] const gsi::Sizes& Sizes() const { return started_ ? kSizesStarted : kSizesBeforeStart; }

    const ExportTable& exports_;
    bool started_ = false;
    real_T parameters_[2] = {kDefaultParameters[0], kDefaultParameters[1]};
    real_T modelTime_ = 0.0;
    real_T state_ = 0.0;  // the library's continuous state
    bool restartPending_ = false;
    std::int64_t deltaCalls_ = 0;
    real_T lastHit_ = 0.0;
    gsi::HeldMatrices held_;
};

void Player::Step(Reader& in) {
    Call call;
    const std::uint8_t op = in.Byte();
    call.entry = &gsi::kExports[op % gsi::kExportCount];
    ReadArguments(in, call);
    if (op >= 128 && started_ && (call.id() == ExportId::GSI_GetY || call.id() == ExportId::GSI_GetDiscY)) {
        AliasOutputsToStates(call);
    }
    gsi::Invoke(exports_, call.id(), call.values);
    CheckArguments(call);
    CheckOutcome(call);
}

// Reads the arguments in their order of declaration, each by its kind:
// - Real (and the ignored 8 bytes): Reader::Real; Int (and the ignored 32-bit
//   slot): Reader::Int; the selector: one byte.
// - Input arrays: as many reals as the size queries report at the time (see
//   ReadInputArray for the values of GSI_SetParameters).
// - Texts handed in, text buffers: see ReadName and ReadTextBuffer.
// - Output arrays, counts and the status read nothing: the host's storage.
void Player::ReadArguments(Reader& in, Call& call) const {
    const gsi::ExportInfo& entry = *call.entry;
    for (int i = 0; i < entry.argCount; ++i) {
        Argument& arg = call.args[i];
        gsi::ArgValue& value = call.values[i];
        switch (entry.args[i].kind) {
            case ArgKind::Real: case ArgKind::IgnoredReal: value.real = in.Real(); break;
            case ArgKind::Int: case ArgKind::IgnoredInt: value.integer = in.Int(); break;
            case ArgKind::Char: value.integer = in.Byte(); break;
            case ArgKind::RealsIn: case ArgKind::RealsInOut: ReadInputArray(in, call, i); break;
            case ArgKind::RealsOut: break;  // sized below, once the arguments it depends on are read
            case ArgKind::IntOut: case ArgKind::Status:
                arg.integer.emplace(1);
                *arg.integer->data() = kStatusUnset;
                value.pointer = arg.integer->data();
                break;
            case ArgKind::TextIn: ReadName(in, arg, value); break;
            case ArgKind::TextOut: ReadTextBuffer(in, arg, value); break;
        }
    }
    // An output array has exactly the extent the call may write: whatever the
    // library writes beyond it lands on the guards.
    for (int i = 0; i < entry.argCount; ++i) {
        if (entry.args[i].kind != ArgKind::RealsOut) continue;
        call.args[i].reals.emplace(gsi::ElementCount(entry, i, call.values, Sizes(), held_));
        call.values[i].pointer = call.args[i].reals->data();
    }
}

// An array the library reads, of exactly the values it reads; one it may also
// change (GSI_GetPartials) in a guarded buffer. The parameter values of
// GSI_SetParameters: a flag byte (bit 0: null, where no value is read), then
// count values, or all the parameters for a count out of range.
void Player::ReadInputArray(Reader& in, Call& call, int i) const {
    const gsi::ExportInfo& entry = *call.entry;
    Argument& arg = call.args[i];
    std::size_t n = 0;
    if (entry.args[i].extent != gsi::Extent::CountArgument) {
        n = gsi::ElementCount(entry, i, call.values, Sizes(), held_);
    } else {
        const int_T count = call.IntOf(ArgKind::Int);
        const bool inRange = count >= 0 && count <= Sizes().numParameters;
        arg.null = (in.Byte() & 1) != 0 && (count == 0 || !inRange);
        n = static_cast<std::size_t>(inRange ? count : Sizes().numParameters);
    }
    arg.read.resize(n);
    std::generate(arg.read.begin(), arg.read.end(), [&in] { return in.Real(); });
    if (entry.args[i].kind == ArgKind::RealsIn) {
        call.values[i].pointer = arg.null ? nullptr : arg.read.data();
        return;
    }
    arg.reals.emplace(n);
    for (std::size_t k = 0; k < n; ++k) arg.reals->Set(k, arg.read[k]);
    call.values[i].pointer = arg.reals->data();
}

// A host that hands its state array in as the outputs array: y is written
// over x, which the library then reads again and finds no longer its state.
void Player::AliasOutputsToStates(Call& call) {
    const std::size_t xIndex = call.IndexOf("x");
    const std::size_t yIndex = call.IndexOf("y");
    RealBuffer& shared = *call.args[yIndex].reals;
    shared.Set(0, call.args[xIndex].read[0]);
    call.values[xIndex].pointer = shared.data();
    call.aliased = true;
}

// What each export promises in the state the sequence has reached.
void Player::CheckOutcome(const Call& call) {
    switch (call.id()) {
        case ExportId::GSI_GetVersionNumber: case ExportId::GSI_GetSourceCreator:
        case ExportId::GSI_GetZanthModelName: case ExportId::GSI_GetModelName:
            FixedTextOutcome(call);
            break;
        case ExportId::GSI_Initialize: Initialized(call); break;
        case ExportId::GSI_Terminate: case ExportId::GSI_PutXdot: ExpectStatus(call, 0); break;
        case ExportId::GSI_GetErrorTol: ExpectStatus(call, 1); break;
        case ExportId::GSI_GetIndex:
            ExpectStatus(call, 0);
            if (call.IntOut() != 0) Fail(call.name(), "index not 0");
            break;
        case ExportId::GSI_GetNumU: case ExportId::GSI_GetNumY: case ExportId::GSI_GetNumX:
        case ExportId::GSI_GetNumDiscX: case ExportId::GSI_GetNumParameters:
            SizeQueryOutcome(call);
            break;
        case ExportId::GSI_GetParameters:
            ExpectStatus(call, 0);
            CheckParameters(call.name(), call.Of(ArgKind::RealsOut).reals->data());
            break;
        case ExportId::GSI_GetParameterName: ParameterNameOutcome(call); break;
        case ExportId::GSI_SetParameters: ParametersSet(call); break;
        case ExportId::GSI_GetX:
            ExpectStatus(call, 0);
            if (started_ && !SameBits(call.Of(ArgKind::RealsOut).reals->Get(0), state_)) {
                Fail(call.name(), "state is not the last one handed in");
            }
            break;
        case ExportId::GSI_GetDX: case ExportId::GSI_GetY: case ExportId::GSI_GetDiscY: Evaluated(call); break;
        case ExportId::GSI_GetDiscX:
            ExpectStatus(call, started_ ? 0 : 1);
            if (started_ && !SameBits(call.Of(ArgKind::RealsOut).reals->Get(0), modelTime_)) {
                Fail(call.name(), "not the model time");
            }
            break;
        case ExportId::GSI_DeltaT: DeltaTOutcome(call); break;
        case ExportId::GSI_GetSensorTrigger: case ExportId::GSI_GetUserAction: RestartSignals(call); break;
        case ExportId::GSI_GetSensorAction: SensorActionOutcome(call); break;
        case ExportId::GSI_GetException: {
            // The model never asks to stop: code 1 with the generic message.
            ExpectStatus(call, 1);
            const Argument& message = call.Of(ArgKind::TextOut);
            if (message.null) {
                message.text->CheckUntouched(call.name());
            } else {
                message.text->CheckHolds(call.name(), "generic msg");
            }
            break;
        }
        case ExportId::GSI_GetPartials: PartialsOutcome(call); break;
    }
}

void Player::Initialized(const Call& call) {
    // Only the first call starts the run and writes status.
    ExpectStatus(call, started_ ? kStatusUnset : 0);
    started_ = true;
}

void Player::SizeQueryOutcome(const Call& call) const {
    ExpectStatus(call, 0);
    const int_T expected = gsi::SizeOf(Sizes(), call.entry->reports);
    if (call.IntOut() != expected) Fail(call.name(), "count " + std::to_string(call.IntOut()));
}

void Player::ParametersSet(const Call& call) {
    const int_T count = call.IntOf(ArgKind::Int);
    const bool inRange = count >= 0 && count <= Sizes().numParameters;
    // A count the parameters cannot hold changes nothing.
    ExpectStatus(call, inRange ? 0 : 1);
    if (inRange) {
        const std::vector<real_T>& values = call.Of(ArgKind::RealsIn).read;
        for (std::size_t k = 0; k < values.size(); ++k) parameters_[k] = values[k];
    }
    ReadBackParameters(call.name());
}

// The parameters are exactly what was last set, bit for bit.
void Player::CheckParameters(const char* call, const real_T* values) const {
    for (std::size_t k = 0; k < 2; ++k) {
        if (!SameBits(values[k], parameters_[k])) Fail(call, "parameters are not the ones set");
    }
}

void Player::ReadBackParameters(const char* call) const {
    RealBuffer values(2);
    Guarded<int_T> status(1);
    *status.data() = kStatusUnset;
    exports_.GSI_GetParameters(values.data(), status.data());
    // cppcheck-suppress knownConditionTrueFalse ; the library writes the status
    if (*status.data() != 0) Fail(call, "GSI_GetParameters failed after it");
    values.Check(call, 2);
    CheckParameters(call, values.data());
}

void Player::Evaluated(const Call& call) {
    // Before the start nothing is evaluated. The model never asks to stop.
    ExpectStatus(call, started_ ? 0 : 1);
    if (!started_) return;
    const real_T x = call.Named("x").read[0];
    modelTime_ = call.RealOf(ArgKind::Real);
    // While a restart is pending the library keeps its state and inputs.
    if (!restartPending_) state_ = x;
    if (call.id() == ExportId::GSI_GetDX) return;
    const real_T y = call.Of(ArgKind::RealsOut).reals->Get(0);
    if (!SameBits(y, 10000.0 * state_)) Fail(call.name(), "output is not 10000 times the state");
    // The library reads the host's x again after writing y: an x that no
    // longer agrees with its state raises a restart (a NaN difference does not).
    const real_T hostX = call.aliased ? y : x;
    if (std::fabs(hostX - state_) > 1e-8) restartPending_ = true;
}

void Player::DeltaTOutcome(const Call& call) {
    ExpectStatus(call, started_ ? 0 : 1);
    if (!started_) return;
    // The k-th call announces hit k, at k * period, whatever t is.
    ++deltaCalls_;
    const real_T hit = static_cast<real_T>(deltaCalls_) * kPeriod + 0.0;
    if (hit < lastHit_) Fail(call.name(), "announced hit time decreased");
    lastHit_ = hit;
    const real_T expected = hit - call.RealOf(ArgKind::Real);
    const real_T dt = call.Of(ArgKind::RealsOut).reals->Get(0);
    if (!SameBits(dt, expected) && !(std::isnan(dt) && std::isnan(expected))) {
        Fail(call.name(), "dt is not the next hit time minus t");
    }
}

// The trigger reports a pending restart; the user action acknowledges it, once.
void Player::RestartSignals(const Call& call) {
    ExpectStatus(call, 0);
    if (call.id() == ExportId::GSI_GetSensorTrigger) {
        if (call.Of(ArgKind::RealsOut).reals->Get(0) != (restartPending_ ? 1.0 : -1.0)) {
            Fail(call.name(), restartPending_ ? "pending restart not reported" : "restart reported");
        }
        return;
    }
    if (call.IntOut() != (restartPending_ ? 1 : 0)) {
        Fail(call.name(), restartPending_ ? "pending restart not acknowledged" : "restart acknowledged");
    }
    restartPending_ = false;
}

// The held matrices themselves are followed by CheckArguments: a held matrix
// is handed out whole and once, anything else leaves the buffer alone.
void Player::PartialsOutcome(const Call& call) {
    ExpectStatus(call, started_ ? 0 : 1);
    const int_T which = call.IntOf(ArgKind::Char);
    const int_T compute = call.IntOf(ArgKind::Int);
    held_.After(Sizes(), which, compute, call.Status());
    if (started_ && compute != 0) {
        modelTime_ = call.RealOf(ArgKind::Real);
        if (!restartPending_) state_ = call.Named("x").read[0];
    }
}

}  // namespace

void PlayCalls(const ExportTable& exports, const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Player player(exports);
    player.Play(in);
}

}  // namespace kvo::fuzz
