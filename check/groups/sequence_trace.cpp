// A sequence written as a trace (trace/README.md), for gsi-host replay and
// gsi-host trace show: the calls made again on a fresh load, each recorded as
// the trace proxy records a host's calls.
#include <cstdio>
#include <memory>

#include "sequences.h"
#include "trace_writer.h"

namespace kvo::check {
namespace {

std::uint64_t Ticks() { return static_cast<std::uint64_t>(MonotonicNs()); }

bool ToFile(void* context, const std::uint8_t* data, std::size_t size) {
    return std::fwrite(data, 1, size, static_cast<std::FILE*>(context)) == size;
}

void Begin(trace::TraceWriter& w, gsi::ExportId id, const gsi::ArgValue* v, const trace::SizeTracker& sizes) {
    switch (id) {
#define KVO_CHECK_BEGIN(name) \
    case gsi::ExportId::name: w.Begin<gsi::ExportId::name>(v, sizes, Ticks()); break;
        GSI_FOR_EACH_EXPORT(KVO_CHECK_BEGIN)
#undef KVO_CHECK_BEGIN
    }
}

void End(trace::TraceWriter& w, gsi::ExportId id, const gsi::ArgValue* v) {
    switch (id) {
#define KVO_CHECK_END(name) \
    case gsi::ExportId::name: w.End<gsi::ExportId::name>(v, Ticks()); break;
        GSI_FOR_EACH_EXPORT(KVO_CHECK_END)
#undef KVO_CHECK_END
    }
}

}  // namespace

std::string WriteSequenceTrace(ChildSession& s, const LibraryOpener& reopen, const std::vector<SequenceStep>& steps, const std::string& path) {
    const std::unique_ptr<GsiLibrary> lib = OpenAgain(reopen);
    if (!lib) return "no fresh load for the trace";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return "cannot write " + path;
    trace::TraceWriter writer;
    trace::SizeTracker sizes;
    sizes.Refresh(*lib);
    if (!writer.Open(&ToFile, file, 1000000000ULL, Ticks(), false)) {
        (void)std::fclose(file);
        return "cannot write " + path;
    }
    writer.Note("written by gsi-host check: a sequence of the checker's, made again on a fresh load");
    GsiLibrary& home = s.library();
    s.UseLibrary(*lib);
    s.Observe([&](gsi::ExportId id, gsi::ArgValue* values, bool after) {
        // Every id the session observes is one of the table's; said here so
        // that the compiler, which inlines the tracker, knows it too.
        if (static_cast<std::size_t>(id) >= gsi::kExportCount) return;
        if (!after) {
            Begin(writer, id, values, sizes);
            return;
        }
        End(writer, id, values);
        sizes.After(*lib, id, values);
    });
    RunSequence(s, steps, false, false, nullptr);
    s.Observe({});
    s.UseLibrary(home);
    const bool failed = !writer.Flush() || writer.failed();
    writer.Close();
    return std::fclose(file) != 0 || failed ? "cannot write " + path : "";
}

}  // namespace kvo::check
