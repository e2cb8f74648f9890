/*
 * Wraps a loaded GSI library and checks what it answers before the host relies on it. The
 * constructor loads and initialises the library, then keeps its sizes and parameter names, which
 * the later calls use to size and index their arrays. Texts pass through a guarded buffer because
 * the library is given no length. Numeric calls throw on a failed status, whereas the name queries
 * hand the status to the caller unless the bridge itself has failed. The owner has to call
 * Terminate before destruction, since the destructor only unloads.
 */
#include "gsi_session.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "arguments.h"
#include "host_error.h"
#include "text_format.h"

namespace kvo {
namespace {

// Texts come back without a length: a generous zeroed buffer, cut at its
// end, with an inaccessible page after it. A library that writes past it
// faults inside its export, which the crash handler names (run_guard.h),
// instead of overwriting the host's memory.
constexpr std::size_t kTextBufferSize = 65536;

class TextBuffer {
public:
    TextBuffer() {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // One extra page is mapped behind the buffer and closed below: with 4 KiB pages, 65536 +
        // 4096 = 69632 bytes. The buffer size is a multiple of such a page, as mprotect needs a
        // page-aligned start address.
        void* memory = mmap(nullptr, kTextBufferSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        mapped_ = static_cast<char*>(memory);
        mappedSize_ = kTextBufferSize + page;
        mprotect(mapped_ + kTextBufferSize, page, PROT_NONE);
    }
    ~TextBuffer() { munmap(mapped_, mappedSize_); }
    // A copy would unmap the same memory twice, so the buffer can be neither copied nor moved.
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&&) = delete;
    TextBuffer& operator=(TextBuffer&&) = delete;

    char* data() {
        // Cleared at each call because one buffer may serve many texts, as in the GsiSession
        // constructor. After "temperature", a library writing "gain" without a terminator would
        // otherwise read back as "gainerature".
        std::memset(mapped_, 0, kTextBufferSize);
        return mapped_;
    }
    // The length is capped one byte short of the buffer, so a text without a terminator gives at
    // most 65535 characters.
    std::string Text() const { return std::string(mapped_, strnlen(mapped_, kTextBufferSize - 1)); }

private:
    char* mapped_ = nullptr;
    std::size_t mappedSize_ = 0;
};

}  // namespace

GsiSession::GsiSession(const std::string& path, const LibraryRouteOptions& route)
    : path_(path), bridged_(RunsBridged(path, route)), lib_(OpenHostLibrary(path, route)) {
    int_T status = 0;
    KVO_CALL(*lib_, GSI_Initialize, &status);
    // Asked before RequireSuccess, so that a broken bridge is reported with its own cause rather
    // than as a plain failed status.
    if (status != 0) ThrowIfBridgeFailed("GSI_Initialize", "");
    RequireSuccess(status, "GSI_Initialize");
    // Runs one size query and returns the value only after its status and range pass, since the
    // sizes later drive allocations and loops. Both ends are accepted: 0 and 4096 states pass,
    // 4097 throws.
    const auto count = [this](void (*query)(int_T*, int_T*), const char* name, int_T limit) {
        int_T value = 0;
        int_T queryStatus = 0;
        {
            const ExportScope scope(name);
            query(&value, &queryStatus);
        }
        RequireSuccess(queryStatus, name);
        if (value < 0 || value > limit) {
            throw HostError(ExitCode::kLibrary, std::string(name) + " reported " + std::to_string(value) +
                                                    ": a count from 0 to " + std::to_string(limit) + " was expected");
        }
        return static_cast<int>(value);
    };
    numInputs_ = count(lib_->GSI_GetNumU, "GSI_GetNumU", kMaxCount);
    numOutputs_ = count(lib_->GSI_GetNumY, "GSI_GetNumY", kMaxCount);
    numStates_ = count(lib_->GSI_GetNumX, "GSI_GetNumX", kMaxStates);
    numDiscrete_ = count(lib_->GSI_GetNumDiscX, "GSI_GetNumDiscX", kMaxCount);
    const int numParameters = count(lib_->GSI_GetNumParameters, "GSI_GetNumParameters", kMaxCount);
    TextBuffer buffer;
    // Names are stored in the library's own order, so a position in parameterNames_ is also the
    // index into the values array.
    for (int_T i = 0; i < numParameters; ++i) {
        KVO_CALL(*lib_, GSI_GetParameterName, i, buffer.data(), &status);
        RequireSuccess(status, "GSI_GetParameterName", " for parameter " + std::to_string(i));
        parameterNames_.push_back(buffer.Text());
    }
}

GsiSession::~GsiSession() {
    const ExportScope scope("its finalisation at unload");
    // The reset is explicit so that the unload happens while the scope is alive; left to member
    // destruction, it would run after the scope had ended.
    lib_.reset();
}

std::vector<real_T> GsiSession::ParameterValues() {
    // One spare entry: the values array carries no length.
    std::vector<real_T> values(parameterNames_.size() + 1, 0.0);
    int_T status = 0;
    KVO_CALL(*lib_, GSI_GetParameters, values.data(), &status);
    RequireSuccess(status, "GSI_GetParameters");
    // Without the spare entry the values match parameterNames_ in length, which callers rely on
    // when they index both together.
    values.pop_back();
    return values;
}

void GsiSession::ApplyParameterOverrides(const std::vector<std::string>& assignments) {
    if (assignments.empty()) return;
    // GSI_SetParameters takes the whole array, so the current values are the starting point: with
    // gain 1 and tau 2, the assignment tau=5 sends {1, 5}. The library is called once, after the
    // last assignment has passed, so a bad one leaves its parameters as they were.
    std::vector<real_T> values = ParameterValues();
    std::vector<bool> given(values.size(), false);
    for (const std::string& assignment : assignments) {
        const auto [name, text] = SplitAssignment(assignment, "param");
        // The search stops at the first match, so if the library reports a name twice, the earlier
        // parameter is the one set.
        std::size_t index = 0;
        while (index < parameterNames_.size() && parameterNames_[index] != name) ++index;
        if (index == parameterNames_.size()) {
            std::vector<std::string> known(parameterNames_.size());
            std::transform(parameterNames_.begin(), parameterNames_.end(), known.begin(),
                           [](const std::string& n) { return PrintableText(n); });
            throw UsageError("--param: unknown parameter '" + PrintableText(name) + "'; the library's parameters are: " +
                             (known.empty() ? "(none)" : Join(known, ", ")));
        }
        if (given[index]) throw UsageError("--param: parameter '" + PrintableText(name) + "' is given twice");
        given[index] = true;
        values[index] = ParseFiniteReal(text, "--param " + PrintableText(name));
    }
    int_T status = 0;
    KVO_CALL(*lib_, GSI_SetParameters, static_cast<int_T>(values.size()), values.data(), &status);
    RequireSuccess(status, "GSI_SetParameters");
}

std::vector<real_T> GsiSession::States(bool requireFinite, const std::string& when) {
    return ReadStates(*lib_, numStates_, requireFinite, when);
}

TextAnswer GsiSession::Query(void (*fn)(char*, int_T*), const char* name) {
    TextBuffer buffer;
    TextAnswer answer;
    {
        const ExportScope scope(name);
        fn(buffer.data(), &answer.status);
    }
    answer.text = buffer.Text();
    // Other failures are not thrown but left in the status: ProbeLibrary, for one, then falls back
    // on the file name.
    if (answer.status != 0) ThrowIfBridgeFailed(name, "");
    return answer;
}

void GsiSession::ThrowIfBridgeFailed(const char* name, const std::string& context) {
    if (!bridged_) return;
    const std::string cause = BridgeFailure(*lib_);
    // An empty cause means the bridge reports no failure of its own, so control returns and the
    // caller deals with the status.
    if (!cause.empty()) throw HostError(ExitCode::kLibrary, std::string(name) + " failed" + context + " through the bridge: " + cause);
}

TextAnswer GsiSession::VersionNumber() { return Query(lib_->GSI_GetVersionNumber, "GSI_GetVersionNumber"); }
TextAnswer GsiSession::SourceCreator() { return Query(lib_->GSI_GetSourceCreator, "GSI_GetSourceCreator"); }
TextAnswer GsiSession::ModelName() { return Query(lib_->GSI_GetModelName, "GSI_GetModelName"); }
TextAnswer GsiSession::HostModelName() { return Query(lib_->GSI_GetZanthModelName, "GSI_GetZanthModelName"); }

TextAnswer GsiSession::Exception() {
    TextBuffer buffer;
    TextAnswer answer;
    // The status is the exception code being asked for, not the outcome of the call, so it is
    // returned unchecked.
    KVO_CALL(*lib_, GSI_GetException, &answer.status, buffer.data());
    answer.text = buffer.Text();
    return answer;
}

std::string GsiSession::DisplayName() {
    const TextAnswer name = ModelName();
    return PrintableText(name.status == 0 && !name.text.empty() ? name.text : path_);
}

void GsiSession::Terminate() {
    int_T status = 0;
    KVO_CALL(*lib_, GSI_Terminate, &status);
    // A warning rather than an exception, so a failed shutdown does not discard results the caller
    // already has.
    if (status != 0) std::fprintf(stderr, "gsi-host: warning: GSI_Terminate returned status %d\n", static_cast<int>(status));
}

}  // namespace kvo
