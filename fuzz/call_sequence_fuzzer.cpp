// Call-sequence fuzzer: every input is played as a sequence of export calls
// on a freshly loaded copy of the library, and every call is checked against
// what the library promises a host, whatever the order and the values.
//
// Input format, repeated until the input ends: one byte picks the export (its
// index in the export list, modulo 28), then the export's arguments follow as
// described at each call below. Missing bytes read as zero.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gsi_library.h"

namespace kvo {
namespace {

[[noreturn]] void Fail(const char* call, const std::string& what) {
    const std::string message = std::string("invariant broken after ") + call + ": " + what + "\n";
    (void)std::fputs(message.c_str(), stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// Reads arguments from the fuzz input.
class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    [[nodiscard]] bool Done() const { return pos_ >= size_; }

    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // Mostly small values, in and out of every range the exports know;
    // 0x80 brings a raw 32-bit value.
    int_T Int() {
        const uint8_t b = Byte();
        if (b != 0x80) return static_cast<int8_t>(b);
        uint32_t raw = 0;
        for (int k = 0; k < 4; ++k) raw = raw << 8 | Byte();
        return std::bit_cast<int_T>(raw);
    }

    // A value from the table of awkward doubles, or (high bit set) raw bits.
    real_T Real() {
        const uint8_t b = Byte();
        if ((b & 0x80) != 0) {
            uint64_t raw = 0;
            for (int k = 0; k < 8; ++k) raw = raw << 8 | Byte();
            return std::bit_cast<real_T>(raw);
        }
        return kAwkward[b % kAwkwardCount];
    }

private:
    static constexpr std::size_t kAwkwardCount = 28;
    static constexpr real_T kAwkward[kAwkwardCount] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 0.02, 0.005, 0.01, 0.3, 1e-9, 1e-8, 2e-8, 1e-10, 1e11,
        1e37, -1e37, 1e308, -1e308,
        std::numeric_limits<real_T>::max(), std::numeric_limits<real_T>::lowest(),
        std::numeric_limits<real_T>::min(), std::numeric_limits<real_T>::denorm_min(),
        -std::numeric_limits<real_T>::denorm_min(),
        std::numeric_limits<real_T>::infinity(), -std::numeric_limits<real_T>::infinity(),
        std::numeric_limits<real_T>::quiet_NaN(), -std::numeric_limits<real_T>::quiet_NaN(),
        std::numeric_limits<real_T>::signaling_NaN()};

    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

uint64_t Bits(real_T v) { return std::bit_cast<uint64_t>(v); }

// ---------------------------------------------------------------------------
// Host-owned buffers with guard bytes on both sides, on the heap so that the
// address sanitizer also sees anything beyond the guards.
constexpr uint8_t kGuardByte = 0xA5;
// A signalling NaN with a payload no arithmetic produces: an entry still
// holding it was not written.
constexpr uint64_t kUnwritten = 0x7FF4DEADBEEF0001ULL;

// The bits of a buffer element, compared as they are (NaNs included).
uint64_t Raw(real_T v) { return Bits(v); }
uint64_t Raw(char c) { return static_cast<uint8_t>(c); }

// n elements of T between two guards of kGuardElements elements each, every
// byte of it set to the guard byte.
template <typename T>
class Guarded {
public:
    static constexpr std::size_t kGuardElements = 32 / sizeof(T);

    explicit Guarded(std::size_t n) : n_(n), storage_(n + 2 * kGuardElements), pattern_(kGuardElements) {
        std::memset(storage_.data(), kGuardByte, storage_.size() * sizeof(T));
        std::memset(pattern_.data(), kGuardByte, pattern_.size() * sizeof(T));
    }
    T* data() { return storage_.data() + kGuardElements; }
    [[nodiscard]] std::size_t size() const { return n_; }

    void CheckGuards(const char* call) const {
        for (std::size_t k = 0; k < kGuardElements; ++k) {
            if (Raw(storage_[k]) != Raw(pattern_[k])) Fail(call, "wrote before the buffer");
            if (Raw(storage_[kGuardElements + n_ + k]) != Raw(pattern_[k])) Fail(call, "wrote beyond the buffer");
        }
    }

private:
    std::size_t n_;
    std::vector<T> storage_;
    std::vector<T> pattern_;
};

// An array of n reals, every entry marked unwritten.
class RealBuffer {
public:
    explicit RealBuffer(std::size_t n) : mem_(n) {
        for (std::size_t k = 0; k < n; ++k) mem_.data()[k] = std::bit_cast<real_T>(kUnwritten);
    }
    real_T* data() { return mem_.data(); }
    real_T Get(std::size_t k) { return mem_.data()[k]; }
    void Set(std::size_t k, real_T v) { mem_.data()[k] = v; }
    [[nodiscard]] std::size_t size() const { return mem_.size(); }

    // Guards intact, and exactly the first `written` entries written.
    void Check(const char* call, std::size_t written) {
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

// An input array of exactly n reals (none, and no storage, for n <= 0):
// reading past it is a sanitizer report.
std::vector<real_T> InputReals(Reader& in, int_T n) {
    std::vector<real_T> values(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (real_T& v : values) v = in.Real();
    return values;
}

// A text buffer of capacity bytes, filled with the guard byte.
class TextBuffer {
public:
    explicit TextBuffer(std::size_t capacity) : mem_(capacity) {}
    char* data() { return mem_.data(); }

    // The buffer holds exactly text and its zero, the rest untouched.
    void CheckHolds(const char* call, const char* text) {
        mem_.CheckGuards(call);
        const std::size_t n = std::strlen(text) + 1;
        if (std::memcmp(mem_.data(), text, n) != 0) Fail(call, std::string("text is not \"") + text + "\"");
        CheckFrom(call, n, "wrote beyond the terminating zero");
    }
    void CheckUntouched(const char* call) {
        mem_.CheckGuards(call);
        CheckFrom(call, 0, "wrote into a buffer it must leave alone");
    }

private:
    void CheckFrom(const char* call, std::size_t first, const char* what) {
        for (std::size_t k = first; k < mem_.size(); ++k) {
            if (static_cast<uint8_t>(mem_.data()[k]) != kGuardByte) Fail(call, what);
        }
    }

    Guarded<char> mem_;
};

// ---------------------------------------------------------------------------
// What a host may rely on, tracked along the sequence.
constexpr int_T kStatusUnset = 0x5A5A5A5A;
constexpr real_T kPeriod = 0.005;
constexpr const char* kParameterNames[3] = {"c_damping", "k_stiffness", "null"};

// The call left exactly the expected status.
void ExpectStatus(const char* call, int_T status, int_T expected) {
    if (status != expected) Fail(call, "status " + std::to_string(status) + ", expected " + std::to_string(expected));
}

bool SameBits(real_T a, real_T b) { return Bits(a) == Bits(b); }

// The export list's order, which the first byte of every call indexes.
enum Export : uint8_t {
    kGetVersionNumber, kGetSourceCreator, kInitialize, kTerminate, kGetIndex, kPutXdot, kGetZanthModelName,
    kGetErrorTol, kGetModelName, kGetNumU, kGetNumY, kGetNumX, kGetNumDiscX, kGetNumParameters, kGetParameters,
    kGetParameterName, kSetParameters, kGetX, kGetDX, kGetY, kGetDiscY, kGetDiscX, kDeltaT, kGetSensorTrigger,
    kGetUserAction, kGetSensorAction, kGetException, kGetPartials
};
static_assert(kGetPartials + 1 == GSI_EXPORT_COUNT);

class Session {
public:
    explicit Session(GsiLibrary& lib) : lib_(lib) {}

    void Play(Reader& in) {
        while (!in.Done()) Step(in);
    }

private:
    void Step(Reader& in);
    void FixedText(Reader& in, Export op);
    void Initialize();
    void SizeQuery(Export op);
    void ParameterName(Reader& in) const;
    void SetParameters(Reader& in);
    void CheckParameters(const char* call);
    void States();
    void Evaluate(Reader& in, Export op);
    void DiscreteValue() const;
    void DeltaT(Reader& in);
    void Signals(Reader& in, Export op) const;
    void SensorAction(Reader& in) const;
    void Exception(Reader& in) const;
    void Partials(Reader& in);

    // The sizes the size queries report: 0 before the start, then fixed.
    [[nodiscard]] int_T Nu() const { return started_ ? 4 : 0; }
    [[nodiscard]] int_T Ny() const { return started_ ? 1 : 0; }
    [[nodiscard]] int_T Nx() const { return started_ ? 1 : 0; }

    GsiLibrary& lib_;
    bool started_ = false;
    int_T seenCounts_[3] = {-1, -1, -1};  // nu, ny, nx as first reported after the start
    real_T parameters_[2] = {-0.033, -8.0};
    real_T modelTime_ = 0.0;
    real_T state_ = 0.0;
    int64_t deltaCalls_ = 0;
    real_T lastHit_ = 0.0;
    bool held_[4] = {false, false, false, false};
};

void Session::Step(Reader& in) {
    const auto op = static_cast<Export>(in.Byte() % GSI_EXPORT_COUNT);
    int_T status = kStatusUnset;
    switch (op) {
        case kGetVersionNumber: case kGetSourceCreator: case kGetZanthModelName: case kGetModelName:
            FixedText(in, op);
            break;
        case kInitialize: Initialize(); break;
        case kTerminate:
            lib_.GSI_Terminate(&status);
            ExpectStatus("GSI_Terminate", status, 0);
            break;
        case kGetIndex: {
            int_T index = kStatusUnset;
            lib_.GSI_GetIndex(&index, &status);
            ExpectStatus("GSI_GetIndex", status, 0);
            if (index != 0) Fail("GSI_GetIndex", "index not 0");
            break;
        }
        case kPutXdot:
            lib_.GSI_PutXdot(in.Int(), &status);
            ExpectStatus("GSI_PutXdot", status, 0);
            break;
        case kGetErrorTol:
            lib_.GSI_GetErrorTol(in.Int(), &status);
            ExpectStatus("GSI_GetErrorTol", status, 1);
            break;
        case kGetNumU: case kGetNumY: case kGetNumX: case kGetNumDiscX: case kGetNumParameters:
            SizeQuery(op);
            break;
        case kGetParameters: CheckParameters("GSI_GetParameters"); break;
        case kGetParameterName: ParameterName(in); break;
        case kSetParameters: SetParameters(in); break;
        case kGetX: States(); break;
        case kGetDX: case kGetY: case kGetDiscY: Evaluate(in, op); break;
        case kGetDiscX: DiscreteValue(); break;
        case kDeltaT: DeltaT(in); break;
        case kGetSensorTrigger: case kGetUserAction: Signals(in, op); break;
        case kGetSensorAction: SensorAction(in); break;
        case kGetException: Exception(in); break;
        case kGetPartials: Partials(in); break;
    }
}

// Arguments: a flag byte, bit 0 for a null buffer.
void Session::FixedText(Reader& in, Export op) {
    struct Text {
        const char* call;
        decltype(&::GSI_GetModelName) GsiLibrary::*fn;
        const char* text;
        int_T status;
    };
    static const Text kTexts[] = {{"GSI_GetVersionNumber", &GsiLibrary::GSI_GetVersionNumber, "02.01", 0},
                                  {"GSI_GetSourceCreator", &GsiLibrary::GSI_GetSourceCreator, "ZEMRIK/KVO", 0},
                                  {"GSI_GetZanthModelName", &GsiLibrary::GSI_GetZanthModelName, "", 1},
                                  {"GSI_GetModelName", &GsiLibrary::GSI_GetModelName, "kvo_controller", 0}};
    const Text& t = kTexts[op == kGetVersionNumber ? 0 : op == kGetSourceCreator ? 1 : op == kGetZanthModelName ? 2 : 3];
    const bool null = (in.Byte() & 1) != 0;
    TextBuffer buf(24);
    int_T status = kStatusUnset;
    (lib_.*t.fn)(null ? nullptr : buf.data(), &status);
    // A null buffer gets nothing, and status 1.
    ExpectStatus(t.call, status, null ? 1 : t.status);
    if (null) {
        buf.CheckUntouched(t.call);
    } else {
        buf.CheckHolds(t.call, t.text);
    }
}

void Session::Initialize() {
    int_T status = kStatusUnset;
    lib_.GSI_Initialize(&status);
    // Only the first call starts the run and writes status.
    ExpectStatus("GSI_Initialize", status, started_ ? kStatusUnset : 0);
    started_ = true;
}

void Session::SizeQuery(Export op) {
    struct Query {
        const char* call;
        decltype(&::GSI_GetNumU) GsiLibrary::*fn;
        int_T before;
        int_T after;
    };
    static const Query kQueries[] = {{"GSI_GetNumU", &GsiLibrary::GSI_GetNumU, 0, 4},
                                     {"GSI_GetNumY", &GsiLibrary::GSI_GetNumY, 0, 1},
                                     {"GSI_GetNumX", &GsiLibrary::GSI_GetNumX, 0, 1},
                                     {"GSI_GetNumDiscX", &GsiLibrary::GSI_GetNumDiscX, 1, 1},
                                     {"GSI_GetNumParameters", &GsiLibrary::GSI_GetNumParameters, 2, 2}};
    const auto k = static_cast<std::size_t>(op - kGetNumU);
    const Query& q = kQueries[k];
    int_T count = kStatusUnset;
    int_T status = kStatusUnset;
    (lib_.*q.fn)(&count, &status);
    ExpectStatus(q.call, status, 0);
    if (count != (started_ ? q.after : q.before)) Fail(q.call, "count " + std::to_string(count));
    if (started_ && k < 3) {
        if (seenCounts_[k] >= 0 && seenCounts_[k] != count) Fail(q.call, "count changed after start-up");
        seenCounts_[k] = count;
    }
}

// Arguments: the index, then a flag byte, bit 0 for a null buffer.
void Session::ParameterName(Reader& in) const {
    const int_T index = in.Int();
    const bool null = (in.Byte() & 1) != 0;
    TextBuffer buf(16);
    int_T status = kStatusUnset;
    lib_.GSI_GetParameterName(index, null ? nullptr : buf.data(), &status);
    // Only an index of the name table with a buffer gets a name.
    const bool named = !null && index >= 0 && index <= 2;
    ExpectStatus("GSI_GetParameterName", status, named ? 0 : 1);
    if (named) {
        buf.CheckHolds("GSI_GetParameterName", kParameterNames[index]);
    } else {
        buf.CheckUntouched("GSI_GetParameterName");
    }
}

// Arguments: the count, a flag byte (bit 0: null values where none are read),
// then the values: count of them, or 2 for a count out of range.
void Session::SetParameters(Reader& in) {
    const int_T count = in.Int();
    const bool inRange = count >= 0 && count <= 2;
    const bool null = (in.Byte() & 1) != 0 && (count == 0 || !inRange);
    std::vector<real_T> values = InputReals(in, inRange ? count : 2);
    int_T status = kStatusUnset;
    lib_.GSI_SetParameters(count, null ? nullptr : values.data(), &status);
    // A count the parameters cannot hold changes nothing.
    ExpectStatus("GSI_SetParameters", status, inRange ? 0 : 1);
    if (inRange) {
        for (std::size_t k = 0; k < values.size(); ++k) parameters_[k] = values[k];
    }
    CheckParameters("GSI_SetParameters");
}

// The parameters are exactly what was last set, bit for bit.
void Session::CheckParameters(const char* call) {
    RealBuffer values(2);
    int_T status = kStatusUnset;
    lib_.GSI_GetParameters(values.data(), &status);
    ExpectStatus(call, status, 0);
    values.Check(call, 2);
    for (std::size_t k = 0; k < 2; ++k) {
        if (!SameBits(values.Get(k), parameters_[k])) Fail(call, "parameters are not the ones set");
    }
}

void Session::States() {
    RealBuffer x(1);
    int_T status = kStatusUnset;
    lib_.GSI_GetX(x.data(), &status);
    ExpectStatus("GSI_GetX", status, 0);
    x.Check("GSI_GetX", static_cast<std::size_t>(Nx()));
    if (started_ && !SameBits(x.Get(0), state_)) Fail("GSI_GetX", "state is not the last one handed in");
}

// Arguments: t, then nu inputs and nx states as the size queries report them.
void Session::Evaluate(Reader& in, Export op) {
    const char* call = op == kGetDX ? "GSI_GetDX" : op == kGetY ? "GSI_GetY" : "GSI_GetDiscY";
    const real_T t = in.Real();
    const std::vector<real_T> u = InputReals(in, Nu());
    const std::vector<real_T> x = InputReals(in, Nx());
    RealBuffer out(1);
    int_T status = kStatusUnset;
    if (op == kGetDX) lib_.GSI_GetDX(t, u.data(), x.data(), out.data(), &status);
    if (op == kGetY) lib_.GSI_GetY(t, u.data(), x.data(), out.data(), &status);
    if (op == kGetDiscY) lib_.GSI_GetDiscY(t, u.data(), x.data(), out.data(), &status);
    // Before the start nothing is evaluated and nothing written. The model never asks to stop.
    ExpectStatus(call, status, started_ ? 0 : 1);
    out.Check(call, started_ ? 1 : 0);
    if (!started_) return;
    modelTime_ = t;
    state_ = x[0];
    if (op != kGetDX && !SameBits(out.Get(0), 10000.0 * x[0])) Fail(call, "output is not 10000 x");
}

void Session::DiscreteValue() const {
    RealBuffer value(1);
    int_T status = kStatusUnset;
    lib_.GSI_GetDiscX(value.data(), &status);
    ExpectStatus("GSI_GetDiscX", status, started_ ? 0 : 1);
    value.Check("GSI_GetDiscX", started_ ? 1 : 0);
    if (started_ && !SameBits(value.Get(0), modelTime_)) Fail("GSI_GetDiscX", "not the model time");
}

// Arguments: t.
void Session::DeltaT(Reader& in) {
    const real_T t = in.Real();
    RealBuffer dt(1);
    int_T status = kStatusUnset;
    lib_.GSI_DeltaT(t, dt.data(), &status);
    ExpectStatus("GSI_DeltaT", status, started_ ? 0 : 1);
    dt.Check("GSI_DeltaT", started_ ? 1 : 0);
    if (!started_) return;
    // The k-th call announces hit k, at k * period, whatever t is.
    ++deltaCalls_;
    const real_T hit = static_cast<real_T>(deltaCalls_) * kPeriod + 0.0;
    if (hit < lastHit_) Fail("GSI_DeltaT", "announced hit time decreased");
    lastHit_ = hit;
    const real_T expected = hit - t;
    if (!SameBits(dt.Get(0), expected) && !(std::isnan(dt.Get(0)) && std::isnan(expected))) {
        Fail("GSI_DeltaT", "dt is not the next hit time minus t");
    }
}

// Arguments: the ignored 8 bytes, as a real.
void Session::Signals(Reader& in, Export op) const {
    int_T status = kStatusUnset;
    // With separate state and output arrays the state check never raises a restart.
    if (op == kGetSensorTrigger) {
        RealBuffer value(1);
        lib_.GSI_GetSensorTrigger(in.Real(), value.data(), &status);
        ExpectStatus("GSI_GetSensorTrigger", status, 0);
        value.Check("GSI_GetSensorTrigger", 1);
        if (value.Get(0) != -1.0) Fail("GSI_GetSensorTrigger", "restart reported");
    } else {
        int_T action = kStatusUnset;
        lib_.GSI_GetUserAction(in.Real(), &action, &status);
        ExpectStatus("GSI_GetUserAction", status, 0);
        if (action != 0) Fail("GSI_GetUserAction", "restart acknowledged");
    }
}

// Arguments: a flag byte (bit 0: null name, bit 1: "restart"), else a length
// (modulo 16) and that many bytes; then the ignored 32-bit argument.
void Session::SensorAction(Reader& in) const {
    const uint8_t flags = in.Byte();
    std::vector<char> name;
    if ((flags & 2) != 0) {
        const std::string restart = "restart";
        name.assign(restart.begin(), restart.end());
    } else {
        const uint8_t n = in.Byte() % 16;
        for (uint8_t k = 0; k < n; ++k) name.push_back(static_cast<char>(in.Byte()));
    }
    // Exactly the text's bytes, so that reading past its zero is a sanitizer report.
    name.push_back('\0');
    const bool null = (flags & 1) != 0;
    int_T flag = kStatusUnset;
    int_T status = kStatusUnset;
    lib_.GSI_GetSensorAction(&flag, null ? nullptr : name.data(), in.Int(), &status);
    ExpectStatus("GSI_GetSensorAction", status, null ? 1 : 0);
    const int_T expected = !null && std::strcmp(name.data(), "restart") == 0 ? 1 : 0;
    if (flag != expected) Fail("GSI_GetSensorAction", "flag " + std::to_string(flag));
}

// Arguments: a flag byte, bit 0 for a null message buffer.
void Session::Exception(Reader& in) const {
    const bool null = (in.Byte() & 1) != 0;
    TextBuffer buf(32);
    int_T status = kStatusUnset;
    lib_.GSI_GetException(&status, null ? nullptr : buf.data());
    // The model never asks to stop: code 1 with the generic message.
    ExpectStatus("GSI_GetException", status, 1);
    if (null) {
        buf.CheckUntouched("GSI_GetException");
    } else {
        buf.CheckHolds("GSI_GetException", "generic msg");
    }
}

// Arguments: t, nu inputs, nx states, the selector byte, the compute flag.
void Session::Partials(Reader& in) {
    const real_T t = in.Real();
    const std::vector<real_T> uIn = InputReals(in, Nu());
    const std::vector<real_T> xIn = InputReals(in, Nx());
    const auto which = static_cast<char>(in.Byte());
    const int_T compute = in.Int();
    RealBuffer u(uIn.size());
    RealBuffer x(xIn.size());
    for (std::size_t k = 0; k < uIn.size(); ++k) u.Set(k, uIn[k]);
    for (std::size_t k = 0; k < xIn.size(); ++k) x.Set(k, xIn[k]);

    // Rows x columns of each matrix for 4 inputs, 1 output, 1 state.
    int slot = -1;
    std::size_t entries = 4;
    switch (which) {
        case 'A': case 'a': slot = 0; entries = 1; break;
        case 'B': case 'b': slot = 1; entries = 4; break;
        case 'C': case 'c': slot = 2; entries = 1; break;
        case 'D': case 'd': slot = 3; entries = 4; break;
        default: break;
    }
    RealBuffer matrix(entries);
    int_T status = kStatusUnset;
    lib_.GSI_GetPartials(t, u.data(), x.data(), matrix.data(), which, compute, &status);
    ExpectStatus("GSI_GetPartials", status, started_ ? 0 : 1);
    // The host's vectors are changed during the call and come back bit for bit.
    u.Check("GSI_GetPartials", u.size());
    x.Check("GSI_GetPartials", x.size());
    for (std::size_t k = 0; k < uIn.size(); ++k) {
        if (!SameBits(u.Get(k), uIn[k])) Fail("GSI_GetPartials", "input vector not restored");
    }
    for (std::size_t k = 0; k < xIn.size(); ++k) {
        if (!SameBits(x.Get(k), xIn[k])) Fail("GSI_GetPartials", "state vector not restored");
    }
    if (!started_) {
        matrix.Check("GSI_GetPartials", 0);
        return;
    }
    if (compute != 0) {
        for (bool& h : held_) h = true;
        modelTime_ = t;
        state_ = xIn[0];
    }
    // A held matrix is handed out whole, once; anything else leaves the buffer alone.
    const bool handed = slot >= 0 && held_[slot];
    matrix.Check("GSI_GetPartials", handed ? entries : 0);
    if (handed) held_[slot] = false;
}

std::string& LibraryFile() {
    static std::string file;
    return file;
}

// The library of the input being played. It stays loaded until the next
// input starts, because the fuzzer reads the library's coverage counters
// after each input returns.
std::unique_ptr<GsiLibrary>& Current() {
    static std::unique_ptr<GsiLibrary> lib;
    return lib;
}

}  // namespace
}  // namespace kvo

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Runs once, before any input and before any other thread.
    const char* file = std::getenv("GSI_LIBRARY");  // NOLINT(concurrency-mt-unsafe)
    if (file == nullptr || *file == '\0') {
        (void)std::fputs("set GSI_LIBRARY to the library to fuzz\n", stderr);
        std::exit(2);  // NOLINT(concurrency-mt-unsafe)
    }
    kvo::LibraryFile() = file;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto& lib = kvo::Current();
    lib.reset();
    lib = kvo::GsiLibrary::FreshCopy(kvo::LibraryFile());
    kvo::Reader in(data, size);
    kvo::Session session(*lib);
    session.Play(in);
    return 0;
}
