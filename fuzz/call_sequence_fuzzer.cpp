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
    std::fprintf(stderr, "invariant broken after %s: %s\n", call, what.c_str());
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// Reads arguments from the fuzz input.
class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }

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
constexpr std::size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;
// A signalling NaN with a payload no arithmetic produces: an entry still
// holding it was not written.
constexpr uint64_t kUnwritten = 0x7FF4DEADBEEF0001ULL;

class Guarded {
public:
    explicit Guarded(std::size_t bytes) : bytes_(bytes), storage_(bytes + 2 * kGuard) {
        std::memset(storage_.data(), kGuardByte, storage_.size());
    }
    uint8_t* data() { return storage_.data() + kGuard; }
    std::size_t size() const { return bytes_; }

    void CheckGuards(const char* call) const {
        for (std::size_t k = 0; k < kGuard; ++k) {
            if (storage_[k] != kGuardByte) Fail(call, "wrote before the buffer");
            if (storage_[kGuard + bytes_ + k] != kGuardByte) Fail(call, "wrote beyond the buffer");
        }
    }

private:
    std::size_t bytes_;
    std::vector<uint8_t> storage_;
};

// An array of n reals, every entry marked unwritten.
class RealBuffer {
public:
    explicit RealBuffer(std::size_t n) : n_(n), mem_(n * sizeof(real_T)) {
        for (std::size_t k = 0; k < n_; ++k) Set(k, std::bit_cast<real_T>(kUnwritten));
    }
    real_T* data() { return reinterpret_cast<real_T*>(mem_.data()); }
    real_T Get(std::size_t k) {
        real_T v;
        std::memcpy(&v, mem_.data() + k * sizeof(real_T), sizeof v);
        return v;
    }
    void Set(std::size_t k, real_T v) { std::memcpy(mem_.data() + k * sizeof(real_T), &v, sizeof v); }
    bool Written(std::size_t k) { return Bits(Get(k)) != kUnwritten; }
    std::size_t size() const { return n_; }

    // Guards intact, and entries written exactly as many as expected.
    void Check(const char* call, std::size_t written) {
        mem_.CheckGuards(call);
        for (std::size_t k = 0; k < n_; ++k) {
            if (Written(k) != (k < written)) {
                Fail(call, "entry " + std::to_string(k) + (k < written ? " not written" : " written"));
            }
        }
    }

private:
    std::size_t n_;
    Guarded mem_;
};

// An input array of exactly n reals: reading past it is a sanitizer report.
std::unique_ptr<real_T[]> InputReals(Reader& in, int_T n) {
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::unique_ptr<real_T[]> values(new real_T[count]);
    for (std::size_t k = 0; k < count; ++k) values[k] = in.Real();
    return values;
}

// A text buffer of capacity bytes, filled with the guard byte.
class TextBuffer {
public:
    explicit TextBuffer(std::size_t capacity) : mem_(capacity) {}
    char* data() { return reinterpret_cast<char*>(mem_.data()); }

    // The buffer holds exactly text and its zero, the rest untouched.
    void CheckHolds(const char* call, const char* text) {
        mem_.CheckGuards(call);
        const std::size_t n = std::strlen(text) + 1;
        if (std::memcmp(mem_.data(), text, n) != 0) Fail(call, std::string("text is not \"") + text + "\"");
        for (std::size_t k = n; k < mem_.size(); ++k) {
            if (mem_.data()[k] != kGuardByte) Fail(call, "wrote beyond the terminating zero");
        }
    }
    void CheckUntouched(const char* call) {
        mem_.CheckGuards(call);
        for (std::size_t k = 0; k < mem_.size(); ++k) {
            if (mem_.data()[k] != kGuardByte) Fail(call, "wrote into a buffer it must leave alone");
        }
    }

private:
    Guarded mem_;
};

// ---------------------------------------------------------------------------
// What a host may rely on, tracked along the sequence.
constexpr int_T kStatusUnset = 0x5A5A5A5A;
constexpr real_T kPeriod = 0.005;
constexpr const char* kParameterNames[3] = {"c_damping", "k_stiffness", "null"};

class Session {
public:
    explicit Session(GsiLibrary& lib) : lib_(lib) {}

    void Play(Reader& in) {
        while (!in.Done()) Step(in);
    }

private:
    void Step(Reader& in);

    // The call left exactly the expected status.
    void ExpectStatus(const char* call, int_T status, int_T expected) {
        if (status != expected) {
            Fail(call, "status " + std::to_string(status) + ", expected " + std::to_string(expected));
        }
    }

    // The sizes the size queries report: 0 before the start, then fixed.
    void CheckCount(const char* call, int_T count, int_T started, int_T& seen) {
        const int_T expected = started_ ? started : 0;
        if (count != expected) Fail(call, "count " + std::to_string(count));
        if (started_) {
            if (seen >= 0 && seen != count) Fail(call, "count changed after start-up");
            seen = count;
        }
    }

    void CheckParameters(const char* call) {
        RealBuffer values(2);
        int_T status = kStatusUnset;
        lib_.GSI_GetParameters(values.data(), &status);
        ExpectStatus(call, status, 0);
        values.Check(call, 2);
        for (std::size_t k = 0; k < 2; ++k) {
            if (Bits(values.Get(k)) != Bits(parameters_[k])) Fail(call, "parameters not as set");
        }
    }

    int_T Nu() const { return started_ ? 4 : 0; }
    int_T Ny() const { return started_ ? 1 : 0; }
    int_T Nx() const { return started_ ? 1 : 0; }

    GsiLibrary& lib_;
    bool started_ = false;
    int_T seenNu_ = -1, seenNy_ = -1, seenNx_ = -1;
    real_T parameters_[2] = {-0.033, -8.0};
    real_T modelTime_ = 0.0;
    real_T state_ = 0.0;
    int64_t deltaCalls_ = 0;
    real_T lastHit_ = 0.0;
    bool held_[4] = {false, false, false, false};
};

void Session::Step(Reader& in) {
    int_T status = kStatusUnset;
    const uint8_t op = static_cast<uint8_t>(in.Byte() % GSI_EXPORT_COUNT);
    switch (op) {
        case 0: case 1: case 6: case 8: {  // fixed texts; flag bit 0: null buffer
            struct Text { const char* call; decltype(&::GSI_GetModelName) GsiLibrary::* fn; const char* text; int_T ok; };
            static const Text kTexts[] = {{"GSI_GetVersionNumber", &GsiLibrary::GSI_GetVersionNumber, "02.01", 0},
                                          {"GSI_GetSourceCreator", &GsiLibrary::GSI_GetSourceCreator, "ZEMRIK/KVO", 0},
                                          {"GSI_GetZanthModelName", &GsiLibrary::GSI_GetZanthModelName, "", 1},
                                          {"GSI_GetModelName", &GsiLibrary::GSI_GetModelName, "kvo_controller", 0}};
            const Text& t = kTexts[op == 0 ? 0 : op == 1 ? 1 : op == 6 ? 2 : 3];
            TextBuffer buf(24);
            const bool null = (in.Byte() & 1) != 0;
            (lib_.*t.fn)(null ? nullptr : buf.data(), &status);
            ExpectStatus(t.call, status, null ? 1 : t.ok);
            if (!null) buf.CheckHolds(t.call, t.text);
            break;
        }
        case 2: {
            lib_.GSI_Initialize(&status);
            // Only the first call starts the run and writes status.
            ExpectStatus("GSI_Initialize", status, started_ ? kStatusUnset : 0);
            started_ = true;
            break;
        }
        case 3:
            lib_.GSI_Terminate(&status);
            ExpectStatus("GSI_Terminate", status, 0);
            break;
        case 4: {
            int_T index = kStatusUnset;
            lib_.GSI_GetIndex(&index, &status);
            ExpectStatus("GSI_GetIndex", status, 0);
            if (index != 0) Fail("GSI_GetIndex", "index not 0");
            break;
        }
        case 5:
            lib_.GSI_PutXdot(in.Int(), &status);
            ExpectStatus("GSI_PutXdot", status, 0);
            break;
        case 7:
            lib_.GSI_GetErrorTol(in.Int(), &status);
            ExpectStatus("GSI_GetErrorTol", status, 1);
            break;
        case 9: case 10: case 11: case 12: case 13: {
            int_T count = kStatusUnset;
            const char* call = "size query";
            switch (op) {
                case 9: call = "GSI_GetNumU"; lib_.GSI_GetNumU(&count, &status); CheckCount(call, count, 4, seenNu_); break;
                case 10: call = "GSI_GetNumY"; lib_.GSI_GetNumY(&count, &status); CheckCount(call, count, 1, seenNy_); break;
                case 11: call = "GSI_GetNumX"; lib_.GSI_GetNumX(&count, &status); CheckCount(call, count, 1, seenNx_); break;
                case 12:
                    call = "GSI_GetNumDiscX"; lib_.GSI_GetNumDiscX(&count, &status);
                    if (count != 1) Fail(call, "count not 1");
                    break;
                default:
                    call = "GSI_GetNumParameters"; lib_.GSI_GetNumParameters(&count, &status);
                    if (count != 2) Fail(call, "count not 2");
                    break;
            }
            ExpectStatus(call, status, 0);
            break;
        }
        case 14:
            CheckParameters("GSI_GetParameters");
            break;
        case 15: {  // index; flag bit 0: null buffer
            const int_T index = in.Int();
            const bool null = (in.Byte() & 1) != 0;
            TextBuffer buf(16);
            lib_.GSI_GetParameterName(index, null ? nullptr : buf.data(), &status);
            const bool named = !null && index >= 0 && index <= 2;
            ExpectStatus("GSI_GetParameterName", status, named ? 0 : 1);
            if (named) {
                buf.CheckHolds("GSI_GetParameterName", kParameterNames[index]);
            } else {
                buf.CheckUntouched("GSI_GetParameterName");
            }
            break;
        }
        case 16: {  // count, values; out-of-range counts come with 2 values or none
            const int_T count = in.Int();
            const bool inRange = count >= 0 && count <= 2;
            const bool null = (in.Byte() & 1) != 0 && (count == 0 || !inRange);
            std::unique_ptr<real_T[]> values = InputReals(in, inRange ? count : 2);
            lib_.GSI_SetParameters(count, null ? nullptr : values.get(), &status);
            ExpectStatus("GSI_SetParameters", status, inRange ? 0 : 1);
            if (inRange) {
                for (int_T k = 0; k < count; ++k) parameters_[k] = values[static_cast<std::size_t>(k)];
            }
            CheckParameters("GSI_SetParameters");
            break;
        }
        case 17: {
            RealBuffer x(1);
            lib_.GSI_GetX(x.data(), &status);
            ExpectStatus("GSI_GetX", status, 0);
            x.Check("GSI_GetX", static_cast<std::size_t>(Nx()));
            if (started_ && Bits(x.Get(0)) != Bits(state_)) Fail("GSI_GetX", "state is not the last one handed in");
            break;
        }
        case 18: case 19: case 20: {  // t, u[nu], x[nx]
            const char* call = op == 18 ? "GSI_GetDX" : op == 19 ? "GSI_GetY" : "GSI_GetDiscY";
            const real_T t = in.Real();
            std::unique_ptr<real_T[]> u = InputReals(in, Nu());
            std::unique_ptr<real_T[]> x = InputReals(in, Nx());
            RealBuffer out(1);
            if (op == 18) lib_.GSI_GetDX(t, u.get(), x.get(), out.data(), &status);
            if (op == 19) lib_.GSI_GetY(t, u.get(), x.get(), out.data(), &status);
            if (op == 20) lib_.GSI_GetDiscY(t, u.get(), x.get(), out.data(), &status);
            // Before the start nothing is evaluated and nothing written.
            ExpectStatus(call, status, started_ ? 0 : 1);
            out.Check(call, started_ ? 1 : 0);
            if (started_) {
                modelTime_ = t;
                state_ = x[0];
                if (op != 18 && Bits(out.Get(0)) != Bits(10000.0 * x[0])) Fail(call, "output is not 10000 x");
            }
            break;
        }
        case 21: {
            RealBuffer value(1);
            lib_.GSI_GetDiscX(value.data(), &status);
            ExpectStatus("GSI_GetDiscX", status, started_ ? 0 : 1);
            value.Check("GSI_GetDiscX", started_ ? 1 : 0);
            if (started_ && Bits(value.Get(0)) != Bits(modelTime_)) Fail("GSI_GetDiscX", "not the model time");
            break;
        }
        case 22: {  // t
            const real_T t = in.Real();
            RealBuffer dt(1);
            lib_.GSI_DeltaT(t, dt.data(), &status);
            ExpectStatus("GSI_DeltaT", status, started_ ? 0 : 1);
            dt.Check("GSI_DeltaT", started_ ? 1 : 0);
            if (!started_) break;
            // The k-th call announces hit k, at k * period, whatever t is.
            ++deltaCalls_;
            const real_T hit = static_cast<real_T>(deltaCalls_) * kPeriod + 0.0;
            if (hit < lastHit_) Fail("GSI_DeltaT", "announced hit time decreased");
            lastHit_ = hit;
            const real_T expected = hit - t;
            if (Bits(dt.Get(0)) != Bits(expected) && !(std::isnan(dt.Get(0)) && std::isnan(expected))) {
                Fail("GSI_DeltaT", "dt is not the next hit time minus t");
            }
            break;
        }
        case 23: {
            RealBuffer value(1);
            lib_.GSI_GetSensorTrigger(in.Real(), value.data(), &status);
            ExpectStatus("GSI_GetSensorTrigger", status, 0);
            value.Check("GSI_GetSensorTrigger", 1);
            // With separate state and output arrays the state check never raises a restart.
            if (value.Get(0) != -1.0) Fail("GSI_GetSensorTrigger", "restart reported");
            break;
        }
        case 24: {
            int_T action = kStatusUnset;
            lib_.GSI_GetUserAction(in.Real(), &action, &status);
            ExpectStatus("GSI_GetUserAction", status, 0);
            if (action != 0) Fail("GSI_GetUserAction", "restart acknowledged");
            break;
        }
        case 25: {  // flag bit 0: null name, bit 1: "restart"; else a length and that many bytes
            const uint8_t flags = in.Byte();
            std::string name = "restart";
            if ((flags & 2) == 0) {
                name.clear();
                const uint8_t n = in.Byte() % 16;
                for (uint8_t k = 0; k < n; ++k) name.push_back(static_cast<char>(in.Byte()));
            }
            const bool null = (flags & 1) != 0;
            // Exactly the text's bytes, so that reading past its zero is a sanitizer report.
            std::unique_ptr<char[]> text(new char[std::strlen(name.c_str()) + 1]);
            std::memcpy(text.get(), name.c_str(), std::strlen(name.c_str()) + 1);
            int_T flag = kStatusUnset;
            lib_.GSI_GetSensorAction(&flag, null ? nullptr : text.get(), in.Int(), &status);
            ExpectStatus("GSI_GetSensorAction", status, null ? 1 : 0);
            const int_T expected = !null && std::strcmp(text.get(), "restart") == 0 ? 1 : 0;
            if (flag != expected) Fail("GSI_GetSensorAction", "flag " + std::to_string(flag));
            break;
        }
        case 26: {  // flag bit 0: null message
            const bool null = (in.Byte() & 1) != 0;
            TextBuffer buf(32);
            lib_.GSI_GetException(&status, null ? nullptr : buf.data());
            // The model never asks to stop: code 1 with the generic message.
            ExpectStatus("GSI_GetException", status, 1);
            if (null) {
                buf.CheckUntouched("GSI_GetException");
            } else {
                buf.CheckHolds("GSI_GetException", "generic msg");
            }
            break;
        }
        default: {  // t, u[nu], x[nx], selector, compute
            const real_T t = in.Real();
            std::unique_ptr<real_T[]> uIn = InputReals(in, Nu());
            std::unique_ptr<real_T[]> xIn = InputReals(in, Nx());
            const char which = static_cast<char>(in.Byte());
            const int_T compute = in.Int();
            // The host's vectors are changed during the call and must come back bit for bit.
            RealBuffer u(static_cast<std::size_t>(Nu())), x(static_cast<std::size_t>(Nx()));
            for (std::size_t k = 0; k < u.size(); ++k) u.Set(k, uIn[k]);
            for (std::size_t k = 0; k < x.size(); ++k) x.Set(k, xIn[k]);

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
            lib_.GSI_GetPartials(t, u.data(), x.data(), matrix.data(), which, compute, &status);
            ExpectStatus("GSI_GetPartials", status, started_ ? 0 : 1);
            u.Check("GSI_GetPartials (u)", u.size());
            x.Check("GSI_GetPartials (x)", x.size());
            for (std::size_t k = 0; k < u.size(); ++k) {
                if (Bits(u.Get(k)) != Bits(uIn[k])) Fail("GSI_GetPartials", "input vector not restored");
            }
            for (std::size_t k = 0; k < x.size(); ++k) {
                if (Bits(x.Get(k)) != Bits(xIn[k])) Fail("GSI_GetPartials", "state vector not restored");
            }
            if (!started_) {
                matrix.Check("GSI_GetPartials", 0);
                break;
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
            break;
        }
    }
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
    const char* file = std::getenv("GSI_LIBRARY");
    if (file == nullptr || *file == '\0') {
        std::fprintf(stderr, "set GSI_LIBRARY to the library to fuzz\n");
        std::exit(2);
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
