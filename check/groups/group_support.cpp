/*
 * Gives the check groups a shared way to drive the library's exports and to word what they find. A
 * group calls Start first, because it fills the sizes and the u and x vectors that later steps
 * use. The inputs in Driver::in persist from call to call, so helpers that change a selector or
 * flag matter to whatever runs next. Problems gathers complaints during a run and turns them into
 * one finding at the end.
 */
#include "group_support.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>

namespace kvo::check {

std::string Problems::Text() const {
    std::string s;
    for (std::size_t i = 0; i < list_.size(); ++i) s += (i > 0 ? "; " : "") + list_[i];
    // count_ can exceed the entries kept: with 12 counted and 10 kept, the text ends in "; and 2
    // more".
    if (count_ > list_.size()) s += "; and " + std::to_string(count_ - list_.size()) + " more";
    return s;
}

void Problems::Report(ChildSession& s, const std::string& id, const std::string& passDetail, Verdict failVerdict) const {
    if (Empty()) s.Add(id, Verdict::kPass, passDetail);
    else s.Add(id, failVerdict, Text());
}

// The status of GSI_Initialize is returned, not judged here.
int_T Driver::Start() {
    const int_T status = Call(Id::GSI_Initialize).Status();
    sizes = s.QuerySizes();
    in.u.assign(static_cast<std::size_t>(sizes.numU), 0.0);
    in.x = Call(Id::GSI_GetX).Reals();
    // Pads with zeros or cuts, so that in.x has numX entries whatever GSI_GetX handed out.
    in.x.resize(static_cast<std::size_t>(sizes.numX), 0.0);
    return status;
}

// Leaves in.t at t for later calls. Both exports are called even when y or xdot is null, so the
// library sees the same call sequence either way.
void Driver::Evaluate(real_T t, std::vector<real_T>* y, std::vector<real_T>* xdot) {
    in.t = t;
    const CallResult ry = Call(Id::GSI_GetY);
    const CallResult rx = Call(Id::GSI_GetDX);
    if (y != nullptr) *y = ry.Reals();
    if (xdot != nullptr) *xdot = rx.Reals();
}

std::vector<std::vector<real_T>> Driver::Partials() {
    std::vector<std::vector<real_T>> m;
    for (int k = 0; k < 4; ++k) {
        in.which = static_cast<char>('A' + k);
        // Only the request for A carries 1; B, C and D follow with 0, so they read on from that
        // one evaluation. The order of the loop therefore matters.
        in.integer = k == 0 ? 1 : 0;
        m.push_back(Call(Id::GSI_GetPartials).Reals());
    }
    in.integer = 0;
    return m;
}

std::string SizesText(const gsi::Sizes& z) {
    return "u " + std::to_string(z.numU) + ", y " + std::to_string(z.numY) + ", x " + std::to_string(z.numX) +
           ", discrete " + std::to_string(z.numDiscX) + ", parameters " + std::to_string(z.numParameters);
}

bool SameSizes(const gsi::Sizes& a, const gsi::Sizes& b) {
    return a.numU == b.numU && a.numY == b.numY && a.numX == b.numX && a.numDiscX == b.numDiscX &&
           a.numParameters == b.numParameters;
}

// Stricter than ==: 0.0 and -0.0 differ, while two NaNs with the same bits match. The sizes are
// compared first, which keeps memcmp within both arrays.
bool SameBits(const std::vector<real_T>& a, const std::vector<real_T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(real_T)) == 0);
}

// The table's order, without GSI_Initialize (Start has called it) and with GSI_GetY moved to just
// before GSI_GetDX.
std::vector<Id> HostOrder() {
    std::vector<Id> ids;
    for (const gsi::ExportInfo& entry : gsi::kExports) {
        if (entry.id == Id::GSI_Initialize || entry.id == Id::GSI_GetY) continue;
        if (entry.id == Id::GSI_GetDX) ids.push_back(Id::GSI_GetY);
        ids.push_back(entry.id);
    }
    return ids;
}

// Resets the selector and the integer first, so that nothing set for an earlier export leaks into
// this call.
void DefaultsFor(Id id, Driver& d, const std::vector<real_T>& parameters) {
    d.in.integer = 0;
    d.in.which = 'A';
    if (id == Id::GSI_SetParameters) {
        d.in.integer = d.sizes.numParameters;
        d.in.values = parameters;
    }
    if (id == Id::GSI_GetPartials) d.in.integer = 1;
}

bool StatusAsDocumented(Id id, int_T status, const CallInputs& in, const gsi::Sizes& sizes) {
    switch (id) {
        case Id::GSI_GetZanthModelName: case Id::GSI_GetErrorTol: return status == 1;
        case Id::GSI_GetY: case Id::GSI_GetDiscY: return status == 0 || status == 1;
        case Id::GSI_GetException: return status == 1 || status == 3;
        case Id::GSI_GetModelName: return status == (in.nullText ? 1 : 0);
        case Id::GSI_GetParameterName:
            if (in.nullText) return status == 1;
            // An index outside 0 to numParameters - 1 passes with any status. For
            // GSI_SetParameters the integer is a count, so numParameters itself is still in range.
            return in.integer < 0 || in.integer >= sizes.numParameters || status == 0;
        case Id::GSI_SetParameters: return in.integer < 0 || in.integer > sizes.numParameters || status == 0;
        default: return status == 0;
    }
}

const char* DocumentedStatus(Id id) {
    switch (id) {
        case Id::GSI_GetZanthModelName: case Id::GSI_GetErrorTol: return "1";
        case Id::GSI_GetY: case Id::GSI_GetDiscY: return "0 (1 when the model asks to stop)";
        case Id::GSI_GetException: return "1 or 3";
        case Id::GSI_GetModelName: case Id::GSI_GetParameterName: return "0 (1 for a null buffer)";
        default: return "0";
    }
}

std::vector<std::string> NotGivenBack(const CallResult& r) {
    std::vector<std::string> out;
    for (const ArgBuffer& b : r.buffers) {
        if (b.kind != gsi::ArgKind::RealsInOut) continue;
        for (std::size_t k = 0; k < b.bytes / sizeof(real_T); ++k) {
            real_T was = 0;
            real_T now = 0;
            std::memcpy(&was, b.before.data() + k * sizeof(real_T), sizeof was);
            std::memcpy(&now, b.data() + k * sizeof(real_T), sizeof now);
            const bool same = std::bit_cast<std::uint64_t>(was) == std::bit_cast<std::uint64_t>(now) || (std::isnan(was) && std::isnan(now));
            // Written as a negated <= so that a NaN on one side only is reported. The tolerance is
            // relative above 1: for 1000 it is 1e-9.
            if (!same && !(std::abs(now - was) <= 1e-12 * std::max(1.0, std::abs(was))))
                out.push_back(r.Name() + " gave " + r.entry->args[b.arg].name + "[" + std::to_string(k) + "] back as " + Number(now) + ", was " + Number(was));
        }
    }
    return out;
}

real_T StepOf(const std::vector<real_T>& dt) {
    // The test !(dt > 0) also catches NaN; an unusable or missing dt becomes a step of 0.001.
    return dt.empty() || !(dt[0] > 0.0) || !std::isfinite(dt[0]) ? 0.001 : dt[0];
}

std::vector<real_T> Away(const std::vector<real_T>& x, double scale) {
    std::vector<real_T> out = x;
    // The 1 + |v| moves zero entries too: at scale 0.5, 0 becomes 0.5 and -3 becomes -1.
    for (real_T& v : out) v += scale * (1.0 + std::abs(v));
    return out;
}

// Asks again while the action is 1, at most three times, and returns the last answer, which may
// still be 1.
int_T AcknowledgePending(Driver& d) {
    int_T action = 0;
    for (int k = 0; k < 3; ++k) {
        action = d.Call(Id::GSI_GetUserAction).IntOut();
        if (action != 1) break;
    }
    return action;
}

// Tries points ever farther from the given state until laying y over x visibly changes x. If none
// does, the outcome describes the last try, with expected false. d.in.x and d.in.u stay at the
// last point tried.
RaiseOutcome RaiseRestart(Driver& d, const std::vector<real_T>& from) {
    RaiseOutcome out;
    for (const double scale : {0.5, 3.0, 40.0}) {
        std::vector<real_T> x = Away(from, scale);
        d.in.x = x;
        std::fill(d.in.u.begin(), d.in.u.end(), scale);
        out.y = d.Call(Id::GSI_GetY).Reals();
        d.in.yOverX = true;
        const CallResult laid = d.Call(Id::GSI_GetY);
        // Cleared at once, so that later calls get separate arrays again.
        d.in.yOverX = false;
        const std::vector<real_T> after = laid.RealsOf(2);  // x, now holding y in front
        out.call = laid.Name();
        out.x = x;
        for (std::size_t i = 0; i < x.size() && i < after.size(); ++i) {
            if (std::abs(after[i] - x[i]) > 1e-8) out.expected = true;
        }
        if (out.expected) return out;
    }
    return out;
}

// The pointer refers into outcomes and is valid only as long as that vector is unchanged; null
// when no group has the name.
const GroupOutcome* Outcome(const std::vector<GroupOutcome>& outcomes, const char* name) {
    const auto it = std::find_if(outcomes.begin(), outcomes.end(), [name](const GroupOutcome& o) { return o.name == name; });
    return it != outcomes.end() ? &*it : nullptr;
}

}  // namespace kvo::check
