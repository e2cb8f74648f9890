// The 28 exports described once, as data: for each export its arguments, the
// way each argument's data flows and how many elements it spans.
//
// Every tool that moves or records a call reads this table instead of writing
// its own switch over the exports: the bridge's codec (which bytes cross to
// the server and back), the trace proxy's recorder, replay and the checker's
// guard-byte harness. Header-only and free of exceptions and allocation, so
// that it builds into the 32-bit Windows server and proxy as well.
//
// Extents follow from the sizes the library reports (GSI_GetNumU and the
// others), never from what a host might intend: a tool that copies exactly
// these extents reads and writes exactly the host bytes the library would.
#ifndef KVO_PROTOCOL_GSI_CALLS_H
#define KVO_PROTOCOL_GSI_CALLS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "gsi_export_list.h"
#include "gsi_exports.h"

namespace kvo::gsi {

// The exports, numbered in the order of GSI_FOR_EACH_EXPORT.
enum class ExportId : std::uint8_t {
#define KVO_GSI_ID(name) name,
    GSI_FOR_EACH_EXPORT(KVO_GSI_ID)
#undef KVO_GSI_ID
};
inline constexpr std::size_t kExportCount = GSI_EXPORT_COUNT;

// What an argument is and which way its data flows.
enum class ArgKind : std::uint8_t {
    Real,         // real_T by value
    Int,          // int_T by value
    Char,         // char by value (the matrix selector)
    IgnoredInt,   // int_T by value that the export ignores (a 32-bit slot)
    IgnoredReal,  // real_T by value that the export ignores (8 bytes)
    RealsIn,      // const real_T*: read, never written
    RealsInOut,   // real_T*: read, and may be written (GSI_GetPartials perturbs u and x and gives them back)
    RealsOut,     // real_T*: written
    IntOut,       // int_T*: one value written
    TextIn,       // const char*: a zero-terminated text, read
    TextOut,      // char*: a zero-terminated text written into a buffer of no stated length
    Status,       // int_T*: the outcome; in-out, since an export may leave the host's value as it was
};

// How many elements a pointer argument spans.
enum class Extent : std::uint8_t {
    None,           // by value
    One,            // one element
    NumU,           // as the size queries report at the time of the call
    NumY,
    NumX,
    NumDiscX,
    NumParameters,
    CountArgument,  // the export's Int argument, clamped to [0, NumParameters]
    HeldMatrix,     // GSI_GetPartials: rows x columns of the selected matrix, if the call hands it out
    Text,           // up to and including the terminating zero
};

struct ArgInfo {
    const char* name;
    ArgKind kind;
    Extent extent;
};

inline constexpr int kMaxArgs = 7;

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the order a reader takes them in
struct ExportInfo {
    ExportId id;
    const char* name;
    int argCount;
    ArgInfo args[kMaxArgs];
    // The call belongs after GSI_Initialize: before it there are no sizes, no
    // states and no schedule, and a library answers with status 1 or zeros.
    bool needsStart;
    // The call may change what the size queries report: GSI_Initialize sets
    // the sizes up, and a library's parameters may size it. Every tool that
    // follows the sizes asks them again after such a call, and after no other.
    bool changesSizes;
    // A size query: the size its count reports (it writes the count, then the
    // status); Extent::None for every other export.
    Extent reports;
};

namespace detail {
constexpr ArgInfo Real(const char* n) { return {n, ArgKind::Real, Extent::None}; }
constexpr ArgInfo Int(const char* n) { return {n, ArgKind::Int, Extent::None}; }
constexpr ArgInfo Char(const char* n) { return {n, ArgKind::Char, Extent::None}; }
constexpr ArgInfo IgnoredInt() { return {"unused", ArgKind::IgnoredInt, Extent::None}; }
constexpr ArgInfo IgnoredReal() { return {"unused", ArgKind::IgnoredReal, Extent::None}; }
constexpr ArgInfo In(const char* n, Extent e) { return {n, ArgKind::RealsIn, e}; }
constexpr ArgInfo InOut(const char* n, Extent e) { return {n, ArgKind::RealsInOut, e}; }
constexpr ArgInfo Out(const char* n, Extent e) { return {n, ArgKind::RealsOut, e}; }
constexpr ArgInfo IntOut(const char* n) { return {n, ArgKind::IntOut, Extent::One}; }
constexpr ArgInfo TextIn(const char* n) { return {n, ArgKind::TextIn, Extent::Text}; }
constexpr ArgInfo TextOut(const char* n) { return {n, ArgKind::TextOut, Extent::Text}; }
constexpr ArgInfo Status(const char* n = "status") { return {n, ArgKind::Status, Extent::One}; }
}  // namespace detail

// Indexed by ExportId. The argument names are those of gsi_exports.h.
inline constexpr ExportInfo kExports[kExportCount] = {
    // clang-format off
    {ExportId::GSI_GetVersionNumber,  "GSI_GetVersionNumber",  2, {detail::TextOut("version"), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetSourceCreator,  "GSI_GetSourceCreator",  2, {detail::TextOut("creator"), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_Initialize,        "GSI_Initialize",        1, {detail::Status()}, false, true, Extent::None},
    {ExportId::GSI_Terminate,         "GSI_Terminate",         1, {detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetIndex,          "GSI_GetIndex",          2, {detail::IntOut("index"), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_PutXdot,           "GSI_PutXdot",           2, {detail::IgnoredInt(), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetZanthModelName, "GSI_GetZanthModelName", 2, {detail::TextOut("name"), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetErrorTol,       "GSI_GetErrorTol",       2, {detail::IgnoredInt(), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetModelName,      "GSI_GetModelName",      2, {detail::TextOut("name"), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetNumU,           "GSI_GetNumU",           2, {detail::IntOut("count"), detail::Status()}, true, false, Extent::NumU},
    {ExportId::GSI_GetNumY,           "GSI_GetNumY",           2, {detail::IntOut("count"), detail::Status()}, true, false, Extent::NumY},
    {ExportId::GSI_GetNumX,           "GSI_GetNumX",           2, {detail::IntOut("count"), detail::Status()}, true, false, Extent::NumX},
    {ExportId::GSI_GetNumDiscX,       "GSI_GetNumDiscX",       2, {detail::IntOut("count"), detail::Status()}, false, false, Extent::NumDiscX},
    {ExportId::GSI_GetNumParameters,  "GSI_GetNumParameters",  2, {detail::IntOut("count"), detail::Status()}, false, false, Extent::NumParameters},
    {ExportId::GSI_GetParameters,     "GSI_GetParameters",     2, {detail::Out("values", Extent::NumParameters), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetParameterName,  "GSI_GetParameterName",  3, {detail::Int("index"), detail::TextOut("name"), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_SetParameters,     "GSI_SetParameters",     3, {detail::Int("count"), detail::In("values", Extent::CountArgument), detail::Status()}, false, true, Extent::None},
    {ExportId::GSI_GetX,              "GSI_GetX",              2, {detail::Out("x", Extent::NumX), detail::Status()}, true, false, Extent::None},
    {ExportId::GSI_GetDX,             "GSI_GetDX",             5, {detail::Real("t"), detail::In("u", Extent::NumU), detail::In("x", Extent::NumX), detail::Out("xdot", Extent::NumX), detail::Status()}, true, false, Extent::None},
    {ExportId::GSI_GetY,              "GSI_GetY",              5, {detail::Real("t"), detail::In("u", Extent::NumU), detail::In("x", Extent::NumX), detail::Out("y", Extent::NumY), detail::Status()}, true, false, Extent::None},
    {ExportId::GSI_GetDiscY,          "GSI_GetDiscY",          5, {detail::Real("t"), detail::In("u", Extent::NumU), detail::In("x", Extent::NumX), detail::Out("y", Extent::NumY), detail::Status()}, true, false, Extent::None},
    {ExportId::GSI_GetDiscX,          "GSI_GetDiscX",          2, {detail::Out("value", Extent::NumDiscX), detail::Status()}, true, false, Extent::None},
    {ExportId::GSI_DeltaT,            "GSI_DeltaT",            3, {detail::Real("t"), detail::Out("dt", Extent::One), detail::Status()}, true, false, Extent::None},
    {ExportId::GSI_GetSensorTrigger,  "GSI_GetSensorTrigger",  3, {detail::IgnoredReal(), detail::Out("value", Extent::One), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetUserAction,     "GSI_GetUserAction",     3, {detail::IgnoredReal(), detail::IntOut("action"), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetSensorAction,   "GSI_GetSensorAction",   4, {detail::IntOut("flag"), detail::TextIn("name"), detail::IgnoredInt(), detail::Status()}, false, false, Extent::None},
    {ExportId::GSI_GetException,      "GSI_GetException",      2, {detail::Status(), detail::TextOut("message")}, false, false, Extent::None},
    {ExportId::GSI_GetPartials,       "GSI_GetPartials",       7, {detail::Real("t"), detail::InOut("u", Extent::NumU), detail::InOut("x", Extent::NumX), detail::Out("matrix", Extent::HeldMatrix), detail::Char("which"), detail::Int("compute"), detail::Status()}, true, false, Extent::None},
    // clang-format on
};

constexpr const ExportInfo& ExportOf(ExportId id) { return kExports[static_cast<std::size_t>(id)]; }

// The facts that follow the list and the table, checked where they are made.
namespace detail {
constexpr bool InListOrder() {
    for (std::size_t i = 0; i < kExportCount; ++i) {
        if (static_cast<std::size_t>(kExports[i].id) != i) return false;
    }
    return true;
}
constexpr int MostArgs() {
    return std::max_element(std::begin(kExports), std::end(kExports), [](const ExportInfo& a, const ExportInfo& b) {
               return a.argCount < b.argCount;
           })->argCount;
}
}  // namespace detail
#define KVO_GSI_ONE(name) +1  // NOLINT(bugprone-macro-parentheses): one term of a sum
static_assert(0 GSI_FOR_EACH_EXPORT(KVO_GSI_ONE) == GSI_EXPORT_COUNT, "GSI_EXPORT_COUNT counts the export list");
#undef KVO_GSI_ONE
static_assert(detail::InListOrder(), "kExports holds each export at its position in the export list");
static_assert(detail::MostArgs() == kMaxArgs, "kMaxArgs is the argument count of the export with the most");

namespace detail {
constexpr bool IsSize(Extent e) {
    return e == Extent::NumU || e == Extent::NumY || e == Extent::NumX || e == Extent::NumDiscX || e == Extent::NumParameters;
}
// Every size is reported by one query, whose arguments are its count and its status.
constexpr bool SizeQueriesAreWhole() {
    for (const Extent e : {Extent::NumU, Extent::NumY, Extent::NumX, Extent::NumDiscX, Extent::NumParameters}) {
        int queries = 0;
        for (const ExportInfo& entry : kExports) {
            if (entry.reports != e) continue;
            ++queries;
            if (entry.argCount != 2 || entry.args[0].kind != ArgKind::IntOut || entry.args[1].kind != ArgKind::Status) return false;
            if (entry.changesSizes) return false;
        }
        if (queries != 1) return false;
    }
    return std::all_of(std::begin(kExports), std::end(kExports),
                       [](const ExportInfo& entry) { return entry.reports == Extent::None || IsSize(entry.reports); });
}
}  // namespace detail
static_assert(detail::SizeQueriesAreWhole(), "each size has one query (count, status) that changes no size");

// ---------------------------------------------------------------------------
// What a fingerprint of the table covers. Records: what a reader of recorded
// calls depends on (every export's name, its arguments' count, kinds and
// names: a record holds the element counts it carries); All: every column,
// which a bridge's two sides must agree on (the extents and the calls that
// set them decide which bytes cross and which sizes each side follows).
enum class TableFacts : std::uint8_t { Records, All };

// FNV-1a (64 bits) over the facts, in table order: for each export its name
// and a zero, its argument count, and for each argument its kind (then, for
// All, its extent) and its name and a zero; for All, then the export's
// needsStart, changesSizes and reports.
constexpr std::uint64_t TableFingerprint(TableFacts facts) {
    std::uint64_t h = 14695981039346656037ULL;
    const auto add = [&h](unsigned byte) { h = (h ^ (byte & 0xffU)) * 1099511628211ULL; };
    const auto addText = [&add](const char* text) {
        for (; *text != '\0'; ++text) add(static_cast<unsigned char>(*text));
        add(0);
    };
    const bool all = facts == TableFacts::All;
    for (const ExportInfo& entry : kExports) {
        addText(entry.name);
        add(static_cast<unsigned>(entry.argCount));
        for (int i = 0; i < entry.argCount; ++i) {
            add(static_cast<unsigned>(entry.args[i].kind));
            if (all) add(static_cast<unsigned>(entry.args[i].extent));
            addText(entry.args[i].name);
        }
        if (all) {
            add(entry.needsStart ? 1U : 0U);
            add(entry.changesSizes ? 1U : 0U);
            add(static_cast<unsigned>(entry.reports));
        }
    }
    return h;
}

// The export of that name, or null.
inline const ExportInfo* FindExport(const char* name) {
    for (const ExportInfo& entry : kExports) {
        if (std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

// The index of the status argument of an export (every export has one).
constexpr int StatusIndex(const ExportInfo& entry) {
    for (int i = 0; i < entry.argCount; ++i) {
        if (entry.args[i].kind == ArgKind::Status) return i;
    }
    return -1;
}

constexpr bool IsPointer(ArgKind kind) {
    return kind == ArgKind::RealsIn || kind == ArgKind::RealsInOut || kind == ArgKind::RealsOut ||
           kind == ArgKind::IntOut || kind == ArgKind::TextIn || kind == ArgKind::TextOut || kind == ArgKind::Status;
}
// The library may write through it.
constexpr bool IsWritten(ArgKind kind) {
    return kind == ArgKind::RealsInOut || kind == ArgKind::RealsOut || kind == ArgKind::IntOut ||
           kind == ArgKind::TextOut || kind == ArgKind::Status;
}
// Bytes of one element of a pointer argument.
constexpr std::size_t ElementSize(ArgKind kind) {
    switch (kind) {
        case ArgKind::RealsIn: case ArgKind::RealsInOut: case ArgKind::RealsOut: return sizeof(real_T);
        case ArgKind::IntOut: case ArgKind::Status: return sizeof(int_T);
        case ArgKind::TextIn: case ArgKind::TextOut: return 1;
        default: return 0;
    }
}

// ---------------------------------------------------------------------------
// One call's arguments, whatever the export: by-value arguments in real or
// integer (the selector too), pointer arguments in pointer.
struct ArgValue {
    real_T real;
    int_T integer;
    void* pointer;
};

namespace detail {
template <class T>
constexpr ArgKind NaturalKind() {
    if constexpr (std::is_same_v<T, real_T>) return ArgKind::Real;
    else if constexpr (std::is_same_v<T, int_T>) return ArgKind::Int;
    else if constexpr (std::is_same_v<T, char>) return ArgKind::Char;
    else if constexpr (std::is_same_v<T, const real_T*>) return ArgKind::RealsIn;
    else if constexpr (std::is_same_v<T, real_T*>) return ArgKind::RealsOut;
    else if constexpr (std::is_same_v<T, int_T*>) return ArgKind::IntOut;
    else if constexpr (std::is_same_v<T, const char*>) return ArgKind::TextIn;
    else if constexpr (std::is_same_v<T, char*>) return ArgKind::TextOut;
    else return ArgKind::Status;  // unreachable for the 28 declarations
}
// The table's kind fits the declared C type of the argument.
constexpr bool Fits(ArgKind declared, ArgKind table) {
    switch (table) {
        case ArgKind::IgnoredInt: return declared == ArgKind::Int;
        case ArgKind::IgnoredReal: return declared == ArgKind::Real;
        case ArgKind::RealsInOut: return declared == ArgKind::RealsOut;
        case ArgKind::Status: return declared == ArgKind::IntOut;
        default: return declared == table;
    }
}
template <class... A>
constexpr bool Matches(void (* /*fn*/)(A...), const ExportInfo& entry) {
    constexpr ArgKind declared[] = {NaturalKind<A>()...};
    if (static_cast<int>(sizeof...(A)) != entry.argCount) return false;
    for (int i = 0; i < entry.argCount; ++i) {
        if (!Fits(declared[i], entry.args[i].kind)) return false;
    }
    return true;
}

template <class T>
T FromValue(const ArgValue& v) {
    if constexpr (std::is_same_v<T, real_T>) return v.real;
    else if constexpr (std::is_same_v<T, int_T>) return v.integer;
    else if constexpr (std::is_same_v<T, char>) return static_cast<char>(v.integer);
    else return static_cast<T>(v.pointer);
}
template <class T>
ArgValue ToValue(T a) {
    ArgValue v{};
    if constexpr (std::is_same_v<T, real_T>) v.real = a;
    else if constexpr (std::is_same_v<T, int_T>) v.integer = a;
    else if constexpr (std::is_same_v<T, char>) v.integer = static_cast<unsigned char>(a);
    else v.pointer = const_cast<void*>(static_cast<const void*>(a));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return v;
}
template <class... A, std::size_t... I>
void CallWith(void (*fn)(A...), const ArgValue* values, std::index_sequence<I...> /*unused*/) {
    fn(FromValue<A>(values[I])...);
}
template <class... A>
void CallWith(void (*fn)(A...), const ArgValue* values) {
    CallWith(fn, values, std::index_sequence_for<A...>{});
}
}  // namespace detail

// The table agrees with the declarations of gsi_exports.h.
#define KVO_GSI_CHECK(name) \
    static_assert(detail::Matches(&::name, ExportOf(ExportId::name)), #name ": the call table disagrees with gsi_exports.h");
GSI_FOR_EACH_EXPORT(KVO_GSI_CHECK)
#undef KVO_GSI_CHECK

// Calls export id of any object that holds the 28 function pointers under
// their export names (kvo::GsiLibrary, or a table of the tool's own) with
// the arguments in values.
template <class Functions>
void Invoke(const Functions& fns, ExportId id, const ArgValue* values) {
    switch (id) {
#define KVO_GSI_CASE(name) \
    case ExportId::name: detail::CallWith(fns.name, values); break;
        GSI_FOR_EACH_EXPORT(KVO_GSI_CASE)
#undef KVO_GSI_CASE
    }
}

// Packs one call's arguments, in declaration order.
template <class... A>
void PackArgs(ArgValue* values, A... args) {
    std::size_t i = 0;
    ((values[i++] = detail::ToValue(args)), ...);
}

// ---------------------------------------------------------------------------
// The sizes a library reports, which fix the extents of its array arguments.
struct Sizes {
    int_T numU = 0;
    int_T numY = 0;
    int_T numX = 0;
    int_T numDiscX = 0;
    int_T numParameters = 0;
};

// The field of sizes that extent e names (one of the five sizes), else null.
constexpr int_T* SizeField(Sizes& sizes, Extent e) {
    switch (e) {
        case Extent::NumU: return &sizes.numU;
        case Extent::NumY: return &sizes.numY;
        case Extent::NumX: return &sizes.numX;
        case Extent::NumDiscX: return &sizes.numDiscX;
        case Extent::NumParameters: return &sizes.numParameters;
        default: return nullptr;
    }
}
constexpr int_T SizeOf(const Sizes& sizes, Extent e) {
    switch (e) {
        case Extent::NumU: return sizes.numU;
        case Extent::NumY: return sizes.numY;
        case Extent::NumX: return sizes.numX;
        case Extent::NumDiscX: return sizes.numDiscX;
        case Extent::NumParameters: return sizes.numParameters;
        default: return 0;
    }
}

// The size a query's answer gives: a query that fails (status other than 0)
// or reports a negative size counts as 0.
constexpr int_T AnsweredSize(int_T count, int_T status) { return status == 0 && count > 0 ? count : 0; }

// Asks a library for its sizes through its own size queries, in table order.
template <class Functions>
Sizes QuerySizes(const Functions& fns) {
    Sizes sizes;
    for (const ExportInfo& entry : kExports) {
        if (entry.reports == Extent::None) continue;
        int_T n = 0;
        int_T status = 0;
        ArgValue values[2];
        PackArgs(values, &n, &status);
        Invoke(fns, entry.id, values);
        *SizeField(sizes, entry.reports) = AnsweredSize(n, status);
    }
    return sizes;
}

// The selector arguments of a GSI_GetPartials call (its Char and its Int
// argument) and, once the call returned, its status (1 for a null status).
struct Selection {
    int_T which = 0;
    int_T compute = 0;
    int_T status = 1;
};
inline Selection SelectionOf(const ExportInfo& entry, const ArgValue* values) {
    Selection s;
    for (int i = 0; i < entry.argCount; ++i) {
        const ArgKind kind = entry.args[i].kind;
        if (kind == ArgKind::Char) s.which = values[i].integer;
        if (kind == ArgKind::Int) s.compute = values[i].integer;
        if (kind == ArgKind::Status && values[i].pointer != nullptr) s.status = *static_cast<const int_T*>(values[i].pointer);
    }
    return s;
}

// The Jacobian matrices a library holds: a computing GSI_GetPartials that
// succeeds computes all four, and each is handed out once, to the first call
// that selects it. Tools follow this to know how many entries a call writes.
class HeldMatrices {
public:
    // 0 to 3 for 'A' to 'D' (either case), -1 for any other selector.
    static int Index(int_T which) {
        switch (static_cast<char>(which)) {
            case 'A': case 'a': return 0;
            case 'B': case 'b': return 1;
            case 'C': case 'c': return 2;
            case 'D': case 'd': return 3;
            default: return -1;
        }
    }
    // Entries a GSI_GetPartials call with these arguments writes into matrix.
    [[nodiscard]] std::size_t Extent(const Sizes& sizes, int_T which, int_T compute) const {
        const int k = Index(which);
        if (k < 0) return 0;
        if (compute != 0) return Computed(sizes, k);
        return held_[k];
    }
    // Follows the outcome of a GSI_GetPartials call that has returned.
    void After(const Sizes& sizes, const ExportInfo& entry, const ArgValue* values) {
        const Selection s = SelectionOf(entry, values);
        After(sizes, s.which, s.compute, s.status);
    }
    void After(const Sizes& sizes, int_T which, int_T compute, int_T status) {
        if (status != 0) return;
        if (compute != 0) {
            for (int k = 0; k < 4; ++k) held_[k] = Computed(sizes, k);
        }
        const int k = Index(which);
        if (k >= 0) held_[k] = 0;
    }
    [[nodiscard]] std::size_t Held(int k) const { return held_[k]; }

private:
    static std::size_t Computed(const Sizes& s, int k) {
        const std::size_t rows[4] = {Count(s.numX), Count(s.numX), Count(s.numY), Count(s.numY)};
        const std::size_t cols[4] = {Count(s.numX), Count(s.numU), Count(s.numX), Count(s.numU)};
        return rows[k] * cols[k];
    }
    static std::size_t Count(int_T n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }
    std::size_t held_[4] = {};
};

// Elements that pointer argument arg of a call spans (text arguments: 0, as
// their extent is found from the text itself).
inline std::size_t ElementCount(const ExportInfo& entry, int arg, const ArgValue* values, const Sizes& sizes,
                                const HeldMatrices& held) {
    const auto count = [](int_T n) { return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0}; };
    switch (entry.args[arg].extent) {
        case Extent::None: case Extent::Text: return 0;
        case Extent::One: return 1;
        case Extent::NumU: return count(sizes.numU);
        case Extent::NumY: return count(sizes.numY);
        case Extent::NumX: return count(sizes.numX);
        case Extent::NumDiscX: return count(sizes.numDiscX);
        case Extent::NumParameters: return count(sizes.numParameters);
        case Extent::CountArgument: {
            for (int i = 0; i < entry.argCount; ++i) {
                if (entry.args[i].kind == ArgKind::Int) {
                    const int_T n = values[i].integer;
                    return n <= 0 ? 0 : count(n < sizes.numParameters ? n : sizes.numParameters);
                }
            }
            return 0;
        }
        case Extent::HeldMatrix: {
            const Selection s = SelectionOf(entry, values);
            return held.Extent(sizes, s.which, s.compute);
        }
    }
    return 0;
}

}  // namespace kvo::gsi

// Defines the 28 exports with the declarations of gsi_exports.h, each
// passing its id and arguments to Forward(kvo::gsi::ExportId, args...): the
// body of a proxy (the bridge's clients, the trace proxy). The file that
// expands it defines GSI_BUILDING_LIBRARY before including gsi_exports.h.
#define KVO_GSI_DEFINE_FORWARDING_EXPORTS(Forward)                                                                     \
    GSI_API void GSI_CALL GSI_GetVersionNumber(char* version, int_T* status) {                                          \
        Forward(::kvo::gsi::ExportId::GSI_GetVersionNumber, version, status);                                          \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetSourceCreator(char* creator, int_T* status) {                                          \
        Forward(::kvo::gsi::ExportId::GSI_GetSourceCreator, creator, status);                                          \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_Initialize(int_T* status) { Forward(::kvo::gsi::ExportId::GSI_Initialize, status); }      \
    GSI_API void GSI_CALL GSI_Terminate(int_T* status) { Forward(::kvo::gsi::ExportId::GSI_Terminate, status); }        \
    GSI_API void GSI_CALL GSI_GetIndex(int_T* index, int_T* status) {                                                  \
        Forward(::kvo::gsi::ExportId::GSI_GetIndex, index, status);                                                    \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_PutXdot(int_T unused, int_T* status) {                                                   \
        Forward(::kvo::gsi::ExportId::GSI_PutXdot, unused, status);                                                    \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetZanthModelName(char* name, int_T* status) {                                           \
        Forward(::kvo::gsi::ExportId::GSI_GetZanthModelName, name, status);                                            \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetErrorTol(int_T unused, int_T* status) {                                               \
        Forward(::kvo::gsi::ExportId::GSI_GetErrorTol, unused, status);                                                \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetModelName(char* name, int_T* status) {                                                \
        Forward(::kvo::gsi::ExportId::GSI_GetModelName, name, status);                                                 \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetNumU(int_T* count, int_T* status) {                                                   \
        Forward(::kvo::gsi::ExportId::GSI_GetNumU, count, status);                                                     \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetNumY(int_T* count, int_T* status) {                                                   \
        Forward(::kvo::gsi::ExportId::GSI_GetNumY, count, status);                                                     \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetNumX(int_T* count, int_T* status) {                                                   \
        Forward(::kvo::gsi::ExportId::GSI_GetNumX, count, status);                                                     \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetNumDiscX(int_T* count, int_T* status) {                                               \
        Forward(::kvo::gsi::ExportId::GSI_GetNumDiscX, count, status);                                                 \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetNumParameters(int_T* count, int_T* status) {                                          \
        Forward(::kvo::gsi::ExportId::GSI_GetNumParameters, count, status);                                            \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetParameters(real_T* values, int_T* status) {                                           \
        Forward(::kvo::gsi::ExportId::GSI_GetParameters, values, status);                                              \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetParameterName(int_T index, char* name, int_T* status) {                               \
        Forward(::kvo::gsi::ExportId::GSI_GetParameterName, index, name, status);                                      \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_SetParameters(int_T count, const real_T* values, int_T* status) {                        \
        Forward(::kvo::gsi::ExportId::GSI_SetParameters, count, values, status);                                       \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetX(real_T* x, int_T* status) { Forward(::kvo::gsi::ExportId::GSI_GetX, x, status); }   \
    GSI_API void GSI_CALL GSI_GetDX(real_T t, const real_T* u, const real_T* x, real_T* xdot, int_T* status) {          \
        Forward(::kvo::gsi::ExportId::GSI_GetDX, t, u, x, xdot, status);                                               \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status) {              \
        Forward(::kvo::gsi::ExportId::GSI_GetY, t, u, x, y, status);                                                   \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetDiscY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status) {          \
        Forward(::kvo::gsi::ExportId::GSI_GetDiscY, t, u, x, y, status);                                               \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetDiscX(real_T* value, int_T* status) {                                                 \
        Forward(::kvo::gsi::ExportId::GSI_GetDiscX, value, status);                                                    \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_DeltaT(real_T t, real_T* dt, int_T* status) {                                            \
        Forward(::kvo::gsi::ExportId::GSI_DeltaT, t, dt, status);                                                      \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetSensorTrigger(real_T unused, real_T* value, int_T* status) {                          \
        Forward(::kvo::gsi::ExportId::GSI_GetSensorTrigger, unused, value, status);                                    \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetUserAction(real_T unused, int_T* action, int_T* status) {                             \
        Forward(::kvo::gsi::ExportId::GSI_GetUserAction, unused, action, status);                                      \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetSensorAction(int_T* flag, const char* name, int_T unused, int_T* status) {            \
        Forward(::kvo::gsi::ExportId::GSI_GetSensorAction, flag, name, unused, status);                                \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetException(int_T* status, char* message) {                                             \
        Forward(::kvo::gsi::ExportId::GSI_GetException, status, message);                                              \
    }                                                                                                                  \
    GSI_API void GSI_CALL GSI_GetPartials(real_T t, real_T* u, real_T* x, real_T* matrix, char which, int_T compute,   \
                                          int_T* status) {                                                             \
        Forward(::kvo::gsi::ExportId::GSI_GetPartials, t, u, x, matrix, which, compute, status);                       \
    }

#endif  // KVO_PROTOCOL_GSI_CALLS_H
