// Properties over seeded random call sequences: every export, in a host's
// order and in odd ones, with values from the classes that break arithmetic
// (0, -0, tiny, denormal, huge, negative, non-round, NaN, infinities) and
// counts and indices in and out of range. Each call is judged by the rules
// that hold for any GSI library (sequence_judge.cpp); the first call that
// breaks one names the finding, with the sequence cut down to the calls that
// still show it on a fresh load.
#include "sequences.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "estimator.h"
#include "fp_environment.h"

namespace kvo::check {
namespace {

constexpr real_T kInf = std::numeric_limits<real_T>::infinity();
constexpr real_T kNaN = std::numeric_limits<real_T>::quiet_NaN();

// The classes of values that matter, drawn often enough to meet each export.
real_T DrawValue(std::mt19937_64& rng) {
    static constexpr real_T kClasses[] = {0.0, -0.0, 1e-300, -1e-300, 5e-324, 1e300, -1e300, -3.7, 0.123456789, -0.0625,
                                          1.0, 2.5e7, -7.25e-5, 1.0 / 3.0, kNaN, kInf, -kInf};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kClasses) + 5);
    const std::size_t k = pick(rng);
    if (k < std::size(kClasses)) return kClasses[k];
    return std::uniform_real_distribution<real_T>(-4.0, 4.0)(rng);  // ordinary non-round values
}

// A finite value (the operating points of the partials).
real_T DrawFinite(std::mt19937_64& rng) {
    real_T v = DrawValue(rng);
    while (!std::isfinite(v) || std::abs(v) > 1e6) v = DrawValue(rng);
    return v;
}

std::vector<real_T> DrawVector(std::mt19937_64& rng) {
    std::vector<real_T> v(kSequenceVector);
    std::generate(v.begin(), v.end(), [&rng] { return DrawValue(rng); });
    return v;
}

const char* const kNames[] = {"restart", "Restart", "restart ", "restar", "", "restartx", "RESTART", "Restart, Now!"};

// The index, count, values, text or null buffer of the calls that take one.
void DrawArguments(std::mt19937_64& rng, SequenceStep& st) {
    std::uniform_int_distribution<int> percent(0, 99);
    if (st.id == Id::GSI_GetParameterName || st.id == Id::GSI_SetParameters) {
        static constexpr int kIndices[] = {0, 0, 1, 1, 2, -1, 3, 1 << 20, std::numeric_limits<int>::min()};
        st.in.integer = kIndices[std::uniform_int_distribution<std::size_t>(0, std::size(kIndices) - 1)(rng)];
        st.in.values = DrawVector(rng);
        st.in.nullText = st.id == Id::GSI_GetParameterName && percent(rng) < 15;
    }
    if (st.id == Id::GSI_GetModelName) st.in.nullText = percent(rng) < 20;
    if (st.id == Id::GSI_GetSensorAction) st.in.text = kNames[std::uniform_int_distribution<std::size_t>(0, std::size(kNames) - 1)(rng)];
}

// One random step; points holds earlier (t, u, x) to come back to.
SequenceStep DrawStep(std::mt19937_64& rng, std::vector<SequenceStep>& points, bool started) {
    SequenceStep st;
    std::uniform_int_distribution<int> percent(0, 99);
    const int roll = percent(rng);
    const auto point = [&] {
        if (!points.empty() && percent(rng) < 45) {
            const SequenceStep& p = points[std::uniform_int_distribution<std::size_t>(0, points.size() - 1)(rng)];
            st.in.t = p.in.t;
            st.in.u = p.in.u;
            st.in.x = p.in.x;
        } else {
            st.in.t = percent(rng) < 70 ? std::uniform_real_distribution<real_T>(0.0, 2.0)(rng) : DrawValue(rng);
            st.in.u = DrawVector(rng);
            st.in.x = DrawVector(rng);
            points.push_back(st);
        }
    };
    if (!started) {
        // Before the start: the exports that work at any time.
        static constexpr Id kEarly[] = {Id::GSI_GetVersionNumber, Id::GSI_GetSourceCreator, Id::GSI_GetIndex, Id::GSI_PutXdot,
                                        Id::GSI_GetZanthModelName, Id::GSI_GetErrorTol, Id::GSI_GetModelName, Id::GSI_GetNumDiscX,
                                        Id::GSI_GetNumParameters, Id::GSI_GetParameters, Id::GSI_GetParameterName, Id::GSI_SetParameters,
                                        Id::GSI_GetSensorTrigger, Id::GSI_GetUserAction, Id::GSI_GetSensorAction, Id::GSI_Terminate};
        st.id = kEarly[std::uniform_int_distribution<std::size_t>(0, std::size(kEarly) - 1)(rng)];
    } else if (roll < 22) {
        st.id = percent(rng) < 60 ? Id::GSI_GetY : Id::GSI_GetDX;
        point();
    } else if (roll < 28) {
        st.id = Id::GSI_GetDiscY;
        point();
    } else if (roll < 36) {
        st.id = Id::GSI_DeltaT;
        st.in.t = percent(rng) < 75 ? std::uniform_real_distribution<real_T>(0.0, 2.0)(rng) : DrawValue(rng);
    } else if (roll < 42) {
        st.id = Id::GSI_GetPartials;
        point();
        static constexpr char kWhich[] = {'A', 'B', 'C', 'D', 'a', 'b', 'c', 'd', 'E', 'z', '0'};
        st.in.which = kWhich[std::uniform_int_distribution<std::size_t>(0, std::size(kWhich) - 1)(rng)];
        st.in.integer = percent(rng) < 40 ? 1 : 0;
    } else if (roll < 44) {
        st.waitMicros = 1500;  // the same calls later by the clock
        st.id = Id::GSI_GetDiscX;
    } else if (roll < 46) {
        st.id = Id::GSI_Initialize;
    } else {
        st.id = static_cast<Id>(std::uniform_int_distribution<std::size_t>(0, gsi::kExportCount - 1)(rng));
        if (gsi::ExportOf(st.id).needsStart && st.id != Id::GSI_GetX && st.id != Id::GSI_GetDiscX) st.id = Id::GSI_GetX;
    }
    DrawArguments(rng, st);
    return st;
}

}  // namespace

std::vector<SequenceStep> DrawSequence(std::uint64_t seed, int steps, bool fromLoad) {
    std::mt19937_64 rng(seed);
    std::vector<SequenceStep> out;
    std::vector<SequenceStep> points;
    if (fromLoad) {
        const int early = std::uniform_int_distribution<int>(2, 12)(rng);
        for (int k = 0; k < early; ++k) out.push_back(DrawStep(rng, points, false));
        SequenceStep init;
        init.id = Id::GSI_Initialize;
        out.push_back(init);
    }
    for (int k = 0; k < steps; ++k) out.push_back(DrawStep(rng, points, true));
    return out;
}

std::string StepText(const SequenceStep& st, const gsi::Sizes& sizes) {
    const gsi::ExportInfo& entry = gsi::ExportOf(st.id);
    const auto cut = [](const std::vector<real_T>& v, int n) {
        return Vector(std::vector<real_T>(v.begin(), v.begin() + std::min<std::ptrdiff_t>(std::max(n, 0), static_cast<std::ptrdiff_t>(v.size()))));
    };
    std::string s = st.waitMicros > 0 ? fmt::format("(after {} us) ", st.waitMicros) : "";
    s += entry.name;
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::ArgInfo& a = entry.args[i];
        s += i == 0 ? "(" : ", ";
        s += a.name;
        switch (a.kind) {
            case gsi::ArgKind::Real: s += "=" + Number(st.in.t); break;
            case gsi::ArgKind::Int: s += "=" + std::to_string(st.in.integer); break;
            case gsi::ArgKind::Char: s += fmt::format("='{}'", st.in.which); break;
            case gsi::ArgKind::RealsIn: case gsi::ArgKind::RealsInOut:
                if (a.extent == gsi::Extent::NumU) s += "=" + cut(st.in.u, sizes.numU);
                else if (a.extent == gsi::Extent::NumX) s += "=" + cut(st.in.x, sizes.numX);
                else s += "=" + cut(st.in.values, std::min(std::max(st.in.integer, 0), sizes.numParameters));
                break;
            case gsi::ArgKind::TextIn: s += "=\"" + st.in.text + "\""; break;
            case gsi::ArgKind::TextOut: if (st.in.nullText) s += "=null"; break;
            default: break;
        }
    }
    return s + ")";
}

// ---------------------------------------------------------------------------

SequenceRun RunSequence(ChildSession& s, const std::vector<SequenceStep>& steps, bool judge, bool started, gsi::HeldMatrices* carried) {
    SequenceRun run;
    SequenceJudge judgeState;
    gsi::Sizes sizes = s.QuerySizes();
    if (started) judgeState.Started(sizes);
    gsi::HeldMatrices own;  // cppcheck-suppress unassignedVariable ; nothing held on a fresh load
    gsi::HeldMatrices& held = carried != nullptr ? *carried : own;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const SequenceStep& st = steps[k];
        if (st.waitMicros > 0) {
            const timespec pause{0, static_cast<long>(st.waitMicros) * 1000L};
            nanosleep(&pause, nullptr);
        }
        s.SetCategory(CategoryOfExport(st.id));
        const CallResult r = CallExport(s, st.id, st.in, sizes, held);
        // Held as documented whatever the status said (a wrong status is the status check's).
        if (st.id == Id::GSI_GetPartials && r.Status() != 0) held.After(sizes, static_cast<int_T>(st.in.which), st.in.integer, 0);
        run.recording.push_back(r.Recording());
        run.calls.push_back(StepText(st, sizes));
        if (judge) {
            for (SequenceFinding& f : judgeState.Judge(st, r, sizes)) {
                f.step = k;
                if (std::none_of(run.findings.begin(), run.findings.end(), [&f](const SequenceFinding& g) { return g.id == f.id; }))
                    run.findings.push_back(std::move(f));
            }
        }
        if (st.id == Id::GSI_Initialize) {
            const gsi::Sizes now = s.QuerySizes();
            judgeState.Started(now);
            sizes = now;
        }
    }
    return run;
}

std::unique_ptr<GsiLibrary> OpenAgain(const LibraryOpener& reopen) {
    const FpEnvironment before = ReadFpEnvironment();
    std::unique_ptr<GsiLibrary> lib;
    try {
        lib = reopen();
    } catch (const std::exception&) {
        lib.reset();
    }
    WriteFpEnvironment(before);  // a change at the load is startup.fp_environment's
    return lib;
}

std::vector<SequenceStep> Minimise(ChildSession& s, const LibraryOpener& reopen, std::vector<SequenceStep> steps, const std::string& id, int budget) {
    const auto stillFails = [&](const std::vector<SequenceStep>& candidate) {
        const std::unique_ptr<GsiLibrary> lib = OpenAgain(reopen);
        if (!lib) return false;
        GsiLibrary& home = s.library();
        s.UseLibrary(*lib);
        const SequenceRun run = RunSequence(s, candidate, true, false, nullptr);
        s.UseLibrary(home);
        return std::any_of(run.findings.begin(), run.findings.end(), [&id](const SequenceFinding& f) { return f.id == id; });
    };
    // Chunks of halving size, each left out where the finding stays; the
    // last call, the one that shows it, is kept.
    for (std::size_t chunk = std::max<std::size_t>(steps.size() / 2, 1); chunk >= 1 && budget > 0; chunk /= 2) {
        for (std::size_t at = 0; at + 1 < steps.size() && budget > 0;) {
            const std::size_t end = std::min(at + chunk, steps.size() - 1);
            // The start stays: the calls that need it are never made before it.
            const auto first = std::find_if(steps.begin(), steps.end(), [](const SequenceStep& st) { return st.id == Id::GSI_Initialize; });
            const auto startAt = static_cast<std::size_t>(first - steps.begin());
            if (startAt >= at && startAt < end) {
                at = end;
                continue;
            }
            std::vector<SequenceStep> candidate(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(at));
            candidate.insert(candidate.end(), steps.begin() + static_cast<std::ptrdiff_t>(end), steps.end());
            --budget;
            if (stillFails(candidate)) steps = std::move(candidate);
            else at = end;
        }
        if (chunk == 1) break;
    }
    return steps;
}

// ---------------------------------------------------------------------------
// The partials against the documented method: central differences with one
// step of 1e-9 for every state and input, through GSI_GetY then GSI_GetDX,
// the entry perturbed, restored by arithmetic, and divided by the step twice.

namespace {

constexpr real_T kDelta = 1e-9;
const char* const kBlocks[4] = {"A", "B", "C", "D"};

bool SameValue(real_T a, real_T b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b)); }

// The four matrices as the documented method computes them from the
// library's own evaluations.
std::vector<std::vector<real_T>> DocumentedPartials(Driver& d, real_T t, std::vector<real_T> u, std::vector<real_T> x) {
    const auto nx = static_cast<std::size_t>(d.sizes.numX);
    const auto nu = static_cast<std::size_t>(d.sizes.numU);
    const auto ny = static_cast<std::size_t>(d.sizes.numY);
    std::vector<std::vector<real_T>> m{std::vector<real_T>(nx * nx), std::vector<real_T>(nx * nu), std::vector<real_T>(ny * nx), std::vector<real_T>(ny * nu)};
    const auto column = [&](std::vector<real_T>& v, std::size_t i, std::vector<real_T>& dx, std::vector<real_T>& dy) {
        const auto eval = [&](std::vector<real_T>& y, std::vector<real_T>& xdot) {
            d.in.u = u;
            d.in.x = x;
            d.Evaluate(t, &y, &xdot);
        };
        std::vector<real_T> yp;
        std::vector<real_T> xp;
        std::vector<real_T> ym;
        std::vector<real_T> xm;
        v[i] += kDelta;
        eval(yp, xp);
        v[i] -= kDelta;
        v[i] -= kDelta;
        eval(ym, xm);
        v[i] += kDelta;
        dx.resize(nx);
        dy.resize(ny);
        for (std::size_t j = 0; j < nx && j < xp.size() && j < xm.size(); ++j) dx[j] = (xp[j] - xm[j]) / (kDelta + kDelta);
        for (std::size_t j = 0; j < ny && j < yp.size() && j < ym.size(); ++j) dy[j] = (yp[j] - ym[j]) / (kDelta + kDelta);
    };
    std::vector<real_T> dx;
    std::vector<real_T> dy;
    for (std::size_t i = 0; i < nx; ++i) {
        column(x, i, dx, dy);
        for (std::size_t j = 0; j < nx; ++j) m[0][j + i * nx] = dx[j];
        for (std::size_t j = 0; j < ny; ++j) m[2][j + i * ny] = dy[j];
    }
    for (std::size_t i = 0; i < nu; ++i) {
        column(u, i, dx, dy);
        for (std::size_t j = 0; j < nx; ++j) m[1][j + i * nx] = dx[j];
        for (std::size_t j = 0; j < ny; ++j) m[3][j + i * ny] = dy[j];
    }
    return m;
}

}  // namespace

namespace {

// The entries of the library's matrices at one point that are not the
// documented method's to the last bit: within the host's estimate's bound
// (rounding), or beyond it (off).
void ComparePoint(Driver& d, real_T t, const std::vector<real_T>& u, const std::vector<real_T>& x, Problems& off, Problems& rounding, int& entries) {
    AcknowledgePending(d);
    d.in.u = u;
    d.in.x = x;
    d.in.t = t;
    const std::vector<std::vector<real_T>> library = d.Partials();
    const std::vector<std::vector<real_T>> documented = DocumentedPartials(d, t, u, x);
    const std::string at = " at t=" + Number(t) + " u=" + Vector(u) + " x=" + Vector(x);
    std::optional<Estimate> estimate;
    for (int k = 0; k < 4; ++k) {
        const std::vector<real_T>& lib = library[static_cast<std::size_t>(k)];
        const std::vector<real_T>& doc = documented[static_cast<std::size_t>(k)];
        if (lib.size() != doc.size()) {
            off.Add(fmt::format("{}: {} entries handed out, {} expected{}", kBlocks[k], lib.size(), doc.size(), at));
            continue;
        }
        for (std::size_t e = 0; e < lib.size(); ++e) {
            ++entries;
            if (SameValue(lib[e], doc[e])) continue;
            if (!estimate) {
                estimate = EstimatePartials([&d, t](const std::vector<real_T>& uu, const std::vector<real_T>& xx, std::vector<real_T>& y, std::vector<real_T>& xdot) {
                    d.in.u = uu;
                    d.in.x = xx;
                    d.Evaluate(t, &y, &xdot);
                }, u, x);
            }
            const Block& b = estimate->blocks[k];
            const auto rows = static_cast<std::size_t>(std::max(b.rows, 1));
            std::string entry = fmt::format("{}({},{}) = {}, documented method {}", kBlocks[k], e % rows, e / rows, Number(lib[e]), Number(doc[e]));
            const bool known = e < b.value.size();
            if (known && std::abs(lib[e] - b.value[e]) <= 8.0 * b.error[e] + 1e-6 * std::abs(b.value[e])) {
                rounding.Add(entry + at);
                continue;
            }
            if (known) entry += fmt::format(", host estimate {} +- {:.1e}", Number(b.value[e]), b.error[e]);
            off.Add(entry + at);
        }
    }
}

}  // namespace

void JudgePartialsMethod(Driver& d, std::uint64_t seed, int points) {
    std::mt19937_64 rng(seed);
    Problems off;
    Problems rounding;
    int entries = 0;
    for (int p = 0; p < points; ++p) {
        std::vector<real_T> u(static_cast<std::size_t>(d.sizes.numU));
        std::vector<real_T> x(static_cast<std::size_t>(d.sizes.numX));
        if (p > 0) {
            std::generate(u.begin(), u.end(), [&rng] { return DrawFinite(rng); });
            std::generate(x.begin(), x.end(), [&rng] { return DrawFinite(rng); });
        }
        const real_T t = p == 0 ? 0.0 : std::uniform_real_distribution<real_T>(0.0, 2.0)(rng);
        ComparePoint(d, t, u, x, off, rounding, entries);
    }
    ChildSession& s = d.s;
    if (!off.Empty()) s.Add("partials.method", Verdict::kFail, "GSI_GetPartials differs from the documented central differences (step 1e-9) beyond the host's estimate: " + off.Text());
    else if (!rounding.Empty()) s.Add("partials.method", Verdict::kWarn, "GSI_GetPartials is not the documented central differences (step 1e-9) to the last bit, though within the host's estimate: " + rounding.Text());
    else s.Add("partials.method", Verdict::kPass, fmt::format("at {} operating points all {} entries of A, B, C, D equal the documented central differences (step 1e-9) to the last bit", points, entries));
}

// ---------------------------------------------------------------------------
// Outputs independent of aliasing: GSI_GetY and GSI_GetDX with arrays that
// share memory (u and x; the result over u; xdot over x) give the bytes the
// same call gives with separate arrays.

namespace {

constexpr std::size_t kSpare = 16;

// The first n values of v, then kSpare zeros.
std::vector<real_T> Padded(const std::vector<real_T>& v, std::size_t n) {
    std::vector<real_T> out(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    out.resize(n + kSpare, 0.0);
    return out;
}

}  // namespace

void JudgeAliasing(ChildSession& s, const gsi::Sizes& sizes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Problems p;
    int compared = 0;
    const auto nu = static_cast<std::size_t>(sizes.numU);
    const auto nx = static_cast<std::size_t>(sizes.numX);
    const auto ny = static_cast<std::size_t>(sizes.numY);
    const std::size_t span = std::max({nu, nx, ny, std::size_t{1}});
    // arg indices: 1 u, 2 x, 3 the result; alias names which two share memory.
    struct Pair {
        Id id;
        int a, b;
        const char* text;
    };
    const Pair pairs[] = {{Id::GSI_GetY, 1, 2, "u and x one array"}, {Id::GSI_GetY, 3, 1, "y over u"},
                          {Id::GSI_GetDX, 1, 2, "u and x one array"}, {Id::GSI_GetDX, 3, 2, "xdot over x"}, {Id::GSI_GetDX, 3, 1, "xdot over u"}};
    for (int round = 0; round < 3; ++round) {
        std::vector<real_T> shared(span);
        std::generate(shared.begin(), shared.end(), [&rng] { return DrawFinite(rng); });
        const real_T t = std::uniform_real_distribution<real_T>(0.0, 2.0)(rng);
        for (const Pair& pair : pairs) {
            const std::size_t outCount = pair.id == Id::GSI_GetY ? ny : nx;
            if ((pair.a == 3 && outCount == 0) || (pair.b == 1 && nu == 0) || (pair.b == 2 && nx == 0)) continue;
            // Every array with room to spare: a write or read past one is
            // the buffers checks' to find, never a fault here.
            int_T status = 0;
            std::vector<real_T> u = Padded(shared, nu);
            std::vector<real_T> x = Padded(shared, nx);
            std::vector<real_T> out(outCount + kSpare);
            gsi::ArgValue v[5];
            gsi::PackArgs(v, t, static_cast<const real_T*>(u.data()), static_cast<const real_T*>(x.data()), out.data(), &status);
            s.Call(pair.id, v);
            const std::vector<real_T> separate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outCount));
            // The same values, two arguments in one array (fresh copies: a
            // library that writes its inputs is the inputs check's).
            std::vector<real_T> one = Padded(shared, span);
            std::vector<real_T> other(span + kSpare);
            std::vector<real_T> u2 = Padded(shared, nu);
            std::vector<real_T> x2 = Padded(shared, nx);
            gsi::ArgValue w[5];
            gsi::PackArgs(w, t, static_cast<const real_T*>(u2.data()), static_cast<const real_T*>(x2.data()), other.data(), &status);
            if (pair.a == 1) w[1].pointer = w[2].pointer = one.data();
            if (pair.a == 3) w[pair.b].pointer = w[3].pointer = one.data();
            s.Call(pair.id, w);
            const std::vector<real_T> aliased(static_cast<real_T*>(w[3].pointer), static_cast<real_T*>(w[3].pointer) + static_cast<std::ptrdiff_t>(outCount));
            ++compared;
            if (!SameBits(separate, aliased))
                p.Add(fmt::format("{}(t={}, u={}, x={}) with {} gave {}, with separate arrays {}", gsi::ExportOf(pair.id).name, Number(t), Vector(std::vector<real_T>(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(nu))),
                                  Vector(std::vector<real_T>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(nx))), pair.text,
                                  Vector(aliased), Vector(separate)));
        }
    }
    p.Report(s, "determinism.aliasing", fmt::format("{} calls of GSI_GetY and GSI_GetDX with u and x in one array, y over u, xdot over x or u: "
                                                    "the bytes of the same calls with separate arrays", compared));
}

}  // namespace kvo::check
