/*
 * Builds the contents of an FMU as a list of named byte strings and packs such a list into a zip
 * archive held in memory. AssembleFmu first writes the model description and the settings with a
 * placeholder token, hashes them together with the library's bytes, and then puts the resulting
 * token in the placeholder's place. The binaries, the library, the bridge's parts and the
 * documentation join the list around them. ZipArchive adds the entries in the order given and
 * throws std::runtime_error when the archive cannot be made or read back.
 */
#include "fmu_package.h"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "experiment.h"
#include "fmu_layout.h"
#include "model_description.h"
#include "xml_text.h"

namespace kvo::fmu {
namespace {

// Where the description and the settings file hold the token while it is
// being computed from them.
constexpr const char* kTokenPlaceholder = "{00000000-0000-0000-0000-000000000000}";

// Replaces each occurrence of the placeholder. The search resumes where the token was just
// inserted, so the token must not itself contain the placeholder, or the loop would not end.
std::string ReplaceToken(std::string text, const std::string& token) {
    for (auto at = text.find(kTokenPlaceholder); at != std::string::npos; at = text.find(kTokenPlaceholder, at)) {
        text.replace(at, std::string(kTokenPlaceholder).size(), token);
    }
    return text;
}

// The wrapper's folder in resources/.
constexpr const char* kResources = "resources/" KVO_FMU_RESOURCE_FOLDER "/";

const char* RouteName(Route route) { return route == Route::kDirect ? KVO_FMU_ROUTE_DIRECT : KVO_FMU_ROUTE_BRIDGE; }

// Describes a route for the documentation's platform table. The platform matters only for the
// bridge, since Wine comes in on Linux alone.
std::string RouteText(const PlatformPlan& plan) {
    if (plan.route == Route::kDirect) return "loads the library itself";
    return plan.platform == Platform::kLinux64 ? "through the 32-bit bridge: the server runs under Wine"
                                               : "through the 32-bit bridge: a 32-bit server process";
}

// True only when the Linux binary takes the bridge; a bridged Windows binary does not count. The
// dependency text and the documentation page both ask here, so they agree on whether Wine is
// named.
bool NeedsWine(const ExportSettings& settings) {
    return std::any_of(settings.platforms.begin(), settings.platforms.end(),
                       [](const PlatformPlan& plan) { return plan.platform == Platform::kLinux64 && plan.route == Route::kBridge; });
}

// Text from the library, the description file or the settings goes through here before it enters
// the page's markup or the SVG.
std::string Html(const std::string& text) { return XmlAttribute(text); }

// Discards the archive without writing it. This is the path taken when an exception leaves
// ZipArchive before zip_close has succeeded.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The error may belong to the open archive, which unwinding discards, so its text is copied into
// the message before the throw.
[[noreturn]] void ZipFailure(const std::string& what, zip_error_t* error) {
    const std::string message = what + ": " + zip_error_strerror(error);
    throw std::runtime_error(message);
}

}  // namespace

// A 128-bit FNV-1a hash over the parts in order: XOR a byte in, then multiply, with overflow
// wrapping modulo 2^128. The same parts in the same order give the same token on each export; it
// identifies content and is no cryptographic digest.
std::string TokenOf(const std::vector<std::string>& parts) {
    __extension__ typedef unsigned __int128 u128;
    const u128 prime = (static_cast<u128>(1) << 88) + 0x13B;
    u128 hash = (static_cast<u128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
    for (const std::string& part : parts) {
        // The length first, so that moving bytes from one part to the next changes the hash.
        const std::string framed = std::to_string(part.size()) + ":" + part;
        for (const char c : framed) {
            // Where char is signed, a byte from 0x80 up would sign-extend and flip the upper bits
            // of the hash too. The cast keeps the result the same on all platforms.
            hash ^= static_cast<unsigned char>(c);
            hash *= prime;
        }
    }
    const auto hi = static_cast<unsigned long long>(hash >> 64);
    const auto lo = static_cast<unsigned long long>(hash);
    // Lays the 32 hex digits out in GUID form, 8-4-4-4-12 in braces: the first three groups come
    // from the high half, the last two from the low half. Zero padding keeps the length fixed at
    // 38 characters, the same as the placeholder.
    return fmt::format("{{{:08x}-{:04x}-{:04x}-{:04x}-{:012x}}}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                       lo & 0xFFFFFFFFFFFFULL);
}

std::string SettingsFile(const ModelFacts& facts, const ExportSettings& settings, const std::string& token) {
    std::string out = "# Settings of the FMU's wrapper, written at export: key = value\n";
    // The value is written without quoting or escaping, so the file name has to be one that
    // LibraryFileNameProblem accepts.
    out += fmt::format(KVO_FMU_KEY_LIBRARY " = {}\n", facts.libraryFile);
    out += fmt::format(KVO_FMU_KEY_FMI_VERSION " = {}\n", settings.fmiVersion);
    out += fmt::format(KVO_FMU_KEY_MODEL_IDENTIFIER " = {}\n", settings.modelIdentifier);
    out += fmt::format(KVO_FMU_KEY_TOKEN " = {}\n", token);
    out += "# the sizes the library reported at export; a library that differs is refused\n";
    out += fmt::format(KVO_FMU_KEY_NUM_INPUTS " = {}\n" KVO_FMU_KEY_NUM_OUTPUTS " = {}\n" KVO_FMU_KEY_NUM_STATES " = {}\n" KVO_FMU_KEY_NUM_PARAMETERS " = {}\n", facts.inputs, facts.outputs,
                       facts.states, facts.parameters.size());
    out += fmt::format(KVO_FMU_KEY_TUNABLE " = {}\n", facts.tunable ? 1 : 0);
    for (const PlatformPlan& plan : settings.platforms) {
        // Route keys use the FMI 3 folder names whatever FMI version is exported, so an FMI 2
        // package still has x86_64-linux here while its folder is linux64.
        out += fmt::format(KVO_FMU_KEY_ROUTE_PREFIX "{} = {}\n", PlatformFolder(plan.platform, 3), RouteName(plan.route));
    }
    bool header = false;
    for (const ModelParameter& p : facts.parameters) {
        // Only values given at export are written; for the others the library's own start value
        // stands. The heading is held back until the first such parameter, so it does not appear
        // above an empty list.
        if (!p.overridden) continue;
        if (!header) out += "# start values given at export, set with GSI_SetParameters after GSI_Initialize\n";
        header = true;
        out += fmt::format(KVO_FMU_KEY_START_PREFIX "{} = {}\n", p.name, ExactReal(p.value));
    }
    const std::vector<double> nominals = Nominals(facts);
    for (std::size_t i = 0; i < nominals.size(); ++i) {
        // A nominal of exactly 1 is left out, which makes 1 the meaning of an absent key. The
        // number in the key is the state's index, counted from 0, so gaps in the sequence are
        // normal.
        if (nominals[i] != 1.0) out += fmt::format(KVO_FMU_KEY_NOMINAL_PREFIX "{} = {}\n", i, ExactReal(nominals[i]));
    }
    return out;
}

namespace {

// What a needed library is, for the reader of externalDependencies.txt.
std::string NeedText(const std::string& lib) {
    static const std::pair<const char*, const char*> kKnown[] = {
        {"libstdc++.so", "the GCC C++ runtime (Debian: libstdc++6), not on every minimal system"},
        {"libgcc_s.so", "the GCC runtime support library (Debian: libgcc-s1), not on every minimal system"},
        {"libc.so", "the C library, on every Linux system"},
        {"libm.so", "the C maths library, on every Linux system"},
        {"libdl.so", "the C library's dynamic loading, on every Linux system"},
        {"libpthread.so", "the C library's threads, on every Linux system"},
        {"ld-linux", "the dynamic loader, on every Linux system"},
    };
    // Matches from the start of the name, so a versioned "libstdc++.so.6" finds "libstdc++.so" and
    // "ld-linux-x86-64.so.2" finds "ld-linux". The suffix test for DLLs comes after the table, and
    // a name that fits neither gets the general text.
    for (const auto& [prefix, text] : kKnown) {
        if (lib.rfind(prefix, 0) == 0) return text;
    }
    if (lib.ends_with(".dll") || lib.ends_with(".DLL")) return "a Windows system DLL";
    return "a library the importing machine must provide";
}

}  // namespace

std::string ExternalDependencies(const ModelFacts& facts, const ExportSettings& settings, const FmuParts& parts) {
    std::string out = "What each binary of this FMU needs at run time, beyond the FMU's own files.\n\n";
    for (const auto& [binary, needs] : parts.needs) {
        // A binary without needs is still listed, as "nothing", so that the reader can tell it
        // from one that was left out.
        out += binary + (needs.empty() ? ": nothing\n" : ":\n");
        for (const std::string& lib : needs) out += fmt::format("  {}: {}\n", lib, NeedText(lib));
    }
    if (NeedsWine(settings)) {
        out += fmt::format(
            "\nThe x86-64 Linux binary of this FMU ({}) runs the 32-bit Windows library {} through a bridge:\n"
            "a 32-bit server process (resources/gsi/gsi-bridge-server.exe) that runs under Wine.\n"
            "It needs Wine with its 32-bit part on the importing machine (Debian: the packages wine and wine32:i386),\n"
            "with the wine program on PATH. Without it, instantiation fails with a message naming Wine.\n",
            PlatformFolder(Platform::kLinux64, settings.fmiVersion), facts.libraryFile);
    }
    return out;
}

namespace {

// The probe run's outputs over time as an inline SVG line chart, at most
// about 600 points per output.
std::string StepResponseSvg(const ModelFacts& facts) {
    const ModelFacts::Probe& probe = facts.probe;
    // The empty string tells DocumentationPage that there is no chart. A single row has no time
    // span to draw.
    if (!probe.ran || probe.times.size() < 2) return "";
    const std::vector<Variable> variables = Variables(facts);
    // The range starts at 0 on both sides, so the zero line is always in the chart: outputs
    // between 3 and 5 are drawn on a scale from 0 to 5. Infinite and NaN values are passed over,
    // since one of them would ruin the scale.
    double lo = 0.0, hi = 0.0;
    for (const auto& series : probe.outputs) {
        for (const double v : series) {
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
        }
    }
    // Equal bounds mean that no finite value differs from 0. Widening the range to 0 to 1 keeps py
    // from dividing by zero; t1 gets the same treatment for px.
    if (hi == lo) hi = lo + 1.0;
    const double t0 = probe.times.front(), t1 = probe.times.back() > t0 ? probe.times.back() : t0 + 1.0;
    constexpr double kW = 640, kH = 300, kLeft = 70, kRight = 20, kTop = 20, kBottom = 40;
    const auto px = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * (kW - kLeft - kRight); };
    // SVG's y axis points down, so the value is measured from hi: hi lands at 20, the top of the
    // frame, and lo at 20 + 240 = 260, its bottom. px spans 70 to 620 in the same way.
    const auto py = [&](double v) { return kTop + (hi - v) / (hi - lo) * (kH - kTop - kBottom); };
    std::string out = fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">\n",
                                  kW, kH, kW, kH);
    out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#888\"/>\n", kLeft, kTop,
                       kW - kLeft - kRight, kH - kTop - kBottom);
    // Labels both ends and the zero line. Where lo or hi is itself 0, the same label is drawn
    // twice on one spot, which does not show.
    for (const double v : {lo, hi, lo <= 0.0 && hi >= 0.0 ? 0.0 : lo}) {
        out += fmt::format("<text x=\"{}\" y=\"{:.1f}\" font-size=\"11\" text-anchor=\"end\">{:.4g}</text>\n", kLeft - 4, py(v) + 4, v);
    }
    out += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"11\">{:.4g} s</text>\n", kLeft, kH - kBottom + 15, t0);
    out += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"11\" text-anchor=\"end\">{:.4g} s</text>\n", kW - kRight, kH - kBottom + 15, t1);
    out += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"12\" text-anchor=\"middle\">time (s); every input steps from 0 to 1 at t = {:.4g} s</text>\n",
                       (kW + kLeft - kRight) / 2, kH - 8, probe.stepAt);
    static const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
    // Integer division: up to 1199 rows the stride is 1 and each row is drawn, while 3001 rows
    // give 5 and 601 points. The maximum keeps the stride from being 0 below 600 rows, where the
    // loop would not advance.
    const std::size_t stride = std::max<std::size_t>(1, probe.times.size() / 600);
    for (std::size_t j = 0; j < probe.outputs.size(); ++j) {
        std::string points;
        for (std::size_t r = 0; r < probe.times.size(); r += stride) {
            // A value that is not finite adds no point, so the line runs straight from the finite
            // point before it to the next one. Each output series must have a value for each row
            // of times.
            if (std::isfinite(probe.outputs[j][r])) points += fmt::format("{:.1f},{:.1f} ", px(probe.times[r]), py(probe.outputs[j][r]));
        }
        const std::size_t last = probe.times.size() - 1;
        // The stride can step over the final row: 1300 rows give stride 2 and end at row 1298, so
        // row 1299 is added here and the curve reaches the end of the run.
        if (last % stride != 0 && std::isfinite(probe.outputs[j][last])) {
            points += fmt::format("{:.1f},{:.1f}", px(probe.times[last]), py(probe.outputs[j][last]));
        }
        // Relies on Variables listing the inputs first and the outputs right after them, in the
        // order of the probe's series. With two inputs, series 0 takes its name and unit from
        // variables[2].
        const Variable& v = variables[static_cast<std::size_t>(facts.inputs) + j];
        // The five colours repeat, so a sixth output is drawn in the first one's colour.
        const char* colour = kColours[j % std::size(kColours)];
        out += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" points=\"{}\"/>\n", colour, points);
        out += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"12\" fill=\"{}\">{}{}</text>\n", kLeft + 8, kTop + 16 + 14 * static_cast<double>(j),
                           colour, Html(v.name), v.unit.empty() ? "" : " [" + Html(v.unit) + "]");
    }
    return out + "</svg>\n";
}

}  // namespace

std::string DocumentationPage(const ModelFacts& facts, const ExportSettings& settings, const std::string& token) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += fmt::format("<title>{}: FMU of a GSI library</title>\n", Html(facts.modelName));
    out += "<style>body{font-family:sans-serif;max-width:60em;margin:2em auto;padding:0 1em}table{border-collapse:collapse}"
           "th,td{border:1px solid #ccc;padding:.2em .5em;text-align:left;vertical-align:top}</style>\n</head>\n<body>\n";
    out += fmt::format("<h1>{}</h1>\n", Html(facts.modelName));
    if (!facts.signals.model.empty()) out += fmt::format("<p>{}</p>\n", Html(facts.signals.model));
    out += fmt::format("<p>An FMI {}.0 FMU for {}, exported by {} from the GSI library <code>{}</code> ({}).</p>\n",
                       settings.fmiVersion,
                       settings.interfaces == Interfaces::kBoth ? "Model Exchange and Co-Simulation"
                       : HasModelExchange(settings.interfaces) ? "Model Exchange"
                                                               : "Co-Simulation",
                       Html(settings.generationTool), Html(facts.libraryFile), Html(facts.libraryKind));
    out += "<table>\n";
    // Inserts label and value as they are, so callers must pass text from outside through Html
    // first.
    const auto row = [&out](const std::string& label, const std::string& value) {
        out += fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", label, value);
    };
    row("model identifier", Html(settings.modelIdentifier));
    // The same value under the name each FMI version uses for it.
    row(settings.fmiVersion == 2 ? "GUID" : "instantiation token", token);
    row("version", facts.version.empty() ? "(not offered)" : Html(facts.version));
    row("source creator", facts.creator.empty() ? "(not offered)" : Html(facts.creator));
    row("sizes", fmt::format("{} inputs, {} outputs, {} continuous states, {} parameters ({})", facts.inputs, facts.outputs, facts.states,
                             facts.parameters.size(),
                             facts.tunable ? "tunable: the library accepts new values during a run"
                                           : "fixed: the library refuses new values during a run"));
    row("directional derivatives", facts.partials ? "from the library's linearisation (GSI_GetPartials)" : "not provided");
    row("FMU state", "saved, restored and serialized (a journal of the run, replayed into a fresh load of the library)");
    row("default experiment", fmt::format("0 to {} s, step {} s, tolerance {}", ExactReal(settings.stopTime),
                                          ExactReal(settings.stepSize), ExactReal(settings.tolerance)));
    out += "</table>\n<h2>Solvers</h2>\n";
    out += fmt::format("<p>{}</p>\n", ExperimentText(facts, settings));
    out += "<h2>Variables</h2>\n<table>\n<tr><th>name</th><th>value reference</th><th>causality</th><th>variability</th><th>unit</th>"
           "<th>start</th><th>description</th></tr>\n";
    for (const Variable& v : Variables(facts)) {
        out += fmt::format("<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                           Html(v.name), v.valueReference, v.causality, v.variability, Html(v.unit), v.start, Html(v.description));
    }
    out += "</table>\n";
    if (facts.signals.model.empty() && facts.signals.inputs.empty()) {
        out += "<p>The library came without a description file: its signals keep their plain names, without units.</p>\n";
    }
    out += "<h2>Step response</h2>\n";
    // An empty chart selects the other branch. The probe's note is shown in both cases: as a
    // remark below the chart, or as the reason why there is none.
    if (const std::string svg = StepResponseSvg(facts); !svg.empty()) {
        out += "<p>The outputs of the export's own probe run (gsi-host simulate of the library, CVODE) over the default "
               "experiment.</p>\n" + svg;
        if (!facts.probe.note.empty()) out += fmt::format("<p>{}</p>\n", Html(facts.probe.note));
    } else {
        out += fmt::format("<p>The probe run could not be made{}.</p>\n", facts.probe.note.empty() ? "" : ": " + Html(facts.probe.note));
    }
    out += "<h2>Platforms</h2>\n<table>\n<tr><th>binary</th><th>how it runs the library</th></tr>\n";
    for (const PlatformPlan& plan : settings.platforms) {
        // Repeats the path AssembleFmu gives the binary's entry; a change to one must be made in
        // the other as well.
        out += fmt::format("<tr><td><code>binaries/{}/{}{}</code></td><td>{}</td></tr>\n", PlatformFolder(plan.platform, settings.fmiVersion),
                           Html(settings.modelIdentifier), LibrarySuffix(plan.platform), RouteText(plan));
    }
    out += "</table>\n<p>What each binary needs at run time: <code>externalDependencies.txt</code>";
    out += NeedsWine(settings) ? " (the Linux binary needs Wine).</p>\n" : ".</p>\n";
    out += "<p>Time events come from the library's own schedule (GSI_DeltaT); the FMU has no event indicators.</p>\n";
    return out + "</body>\n</html>\n";
}

std::vector<ArchiveEntry> AssembleFmu(const ModelFacts& facts, const ExportSettings& settings, const FmuParts& parts) {
    // Both texts contain the token and are also hashed to make it, so they are first written with
    // the placeholder.
    const std::string description = ModelDescription(facts, settings, kTokenPlaceholder);
    const std::string ini = SettingsFile(facts, settings, kTokenPlaceholder);
    // The wrappers, the bridge's parts and the documentation stay out of the hash: packing a newer
    // wrapper around the same library, description and settings leaves the token unchanged.
    const std::string token = TokenOf({parts.libraryBytes, description, ini});

    std::vector<ArchiveEntry> entries;
    entries.push_back({"modelDescription.xml", ReplaceToken(description, token)});
    std::transform(settings.platforms.begin(), settings.platforms.end(), std::back_inserter(entries), [&](const PlatformPlan& plan) {
        return ArchiveEntry{fmt::format("binaries/{}/{}{}", PlatformFolder(plan.platform, settings.fmiVersion), settings.modelIdentifier,
                                        LibrarySuffix(plan.platform)),
                            parts.wrappers.at(plan.platform)};
    });
    entries.push_back({std::string(kResources) + facts.libraryFile, parts.libraryBytes});
    // The bridge's parts share a folder with the library, which is why LibraryFileNameProblem
    // refuses their names for it.
    for (const auto& [name, bytes] : parts.bridge) entries.push_back({std::string(kResources) + name, bytes});
    entries.push_back({std::string(kResources) + KVO_FMU_SETTINGS_FILE, ReplaceToken(ini, token)});
    entries.push_back({"documentation/index.html", DocumentationPage(facts, settings, token)});
    entries.push_back({"documentation/externalDependencies.txt", ExternalDependencies(facts, settings, parts)});
    return entries;
}

std::string ZipArchive(const std::vector<ArchiveEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    // An empty buffer that libzip grows as it writes, so the archive never touches the disk.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) ZipFailure("cannot make the archive", &error);
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(buffer, ZIP_TRUNCATE, &error));
    if (!archive) {
        // The archive takes over the buffer only when opening succeeds, so on failure it still has
        // to be freed here.
        zip_source_free(buffer);
        ZipFailure("cannot make the archive", &error);
    }
    // The buffer outlives the archive, to be read once the archive is written.
    zip_source_keep(buffer);
    for (const ArchiveEntry& entry : entries) {
        // The last argument, 0, leaves the bytes with the caller and libzip does not copy them.
        // They are read only in zip_close, so entries must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(archive.get(), entry.bytes.data(), entry.bytes.size(), 0);
        if (data == nullptr) ZipFailure("cannot add " + entry.name, zip_get_error(archive.get()));
        const zip_int64_t index = zip_file_add(archive.get(), entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes ownership of the source only on success.
            zip_source_free(data);
            ZipFailure("cannot add " + entry.name, zip_get_error(archive.get()));
        }
        // A fixed time, so that the same FMU gives the same bytes.
        if (zip_file_set_mtime(archive.get(), static_cast<zip_uint64_t>(index), 315532800 + 86400, 0) != 0) {
            ZipFailure("cannot date " + entry.name, zip_get_error(archive.get()));
        }
        // Unix permissions: binaries and the bridge's server executable, the rest readable.
        const bool program = entry.name.rfind("binaries/", 0) == 0 || entry.name.ends_with(".exe");
        // For Unix entries the file mode sits in the upper 16 bits of the attributes, hence the
        // shift. The octal 0100755 is a regular file with rwxr-xr-x, and 0100644 one with
        // rw-r--r--.
        zip_file_set_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(program ? 0100755 : 0100644) << 16);
        zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    }
    // The entries are compressed and written here. On failure the archive stays open, so its error
    // text can still be read, and the unique_ptr discards it as the exception leaves.
    if (zip_close(archive.get()) != 0) {
        const std::string message = std::string("cannot write the archive: ") + zip_strerror(archive.get());
        zip_source_free(buffer);
        throw std::runtime_error(message);
    }
    static_cast<void>(archive.release());  // closed: zip_close freed it

    std::string bytes;
    zip_stat_t info;
    // The size is known only now that the archive is complete, and the buffer has to be opened
    // before it can be read.
    if (zip_source_stat(buffer, &info) != 0 || zip_source_open(buffer) != 0) {
        zip_source_free(buffer);
        throw std::runtime_error("cannot read the archive back");
    }
    bytes.resize(static_cast<std::size_t>(info.size));
    const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    // Checked after the buffer is closed and freed, so that a short read releases it too. A
    // negative count is an error and is tested before the cast to an unsigned type.
    if (read < 0 || static_cast<std::size_t>(read) != bytes.size()) throw std::runtime_error("cannot read the archive back");
    return bytes;
}

}  // namespace kvo::fmu
