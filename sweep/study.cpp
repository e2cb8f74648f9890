/*
 * Turns the JSON text of a parameter study into a checked Study and works out from a run's number
 * what that run is given. LoadStudy reads the file and hands its text to ParseStudy, which refuses
 * bad input with a StudyError naming the key where it can. Afterwards no table of runs is kept:
 * Runs gives their number, Values computes the variables' values from the run number and the seed,
 * and Inputs and Params turn those values into index=signal and name=value texts. These steps
 * share the order of vary, so a vector from Values fits the Study that made it.
 */
#include "study.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "sampling.h"

namespace kvo::sweep {
namespace {

using nlohmann::json;

// A key that ParseStudy reads must also stand here, or a study using it is refused as unknown.
// Refusing the rest keeps a misspelt optional key from being ignored while its default is used.
constexpr const char* kKnownKeys[] = {"library", "stop_time", "interval", "rtol", "atol", "max_steps", "timeout",
                                      "isolate", "inputs", "params", "vary", "runs", "seed", "sampling", "keep",
                                      "outputs"};
// More runs than this would overflow the counters of a results file.
constexpr double kMaxRuns = 1e12;
// A study is a few levels deep; a deeper document is refused while it is
// read, before any code walks it.
constexpr int kMaxDepth = 32;

// Reads the document, refusing a key given twice in one object (the
// parser would keep the last one silently), nesting beyond kMaxDepth and
// numbers beyond double. Errors name the key.
json ReadDocument(const std::string& text) {
    // Per open object or array: whether it is an array, and the keys seen in it.
    std::vector<std::pair<bool, std::set<std::string>>> open;
    std::vector<std::string> path;  // the keys down to the value being read
    // Joins the first keys of the path with dots. After {"vary":{"m": the path is vary, m:
    // where(2) gives "vary.m" and where(1) gives "vary". With no key read yet, as in a document
    // that opens with an array, it says "the study".
    const auto where = [&path](std::size_t levels) {
        std::string out;
        for (std::size_t i = 0; i < path.size() && i < levels; ++i) out += (i == 0 ? "" : ".") + path[i];
        return out.empty() ? std::string("the study") : out;
    };
    // The parser calls this for each event, and returning true keeps the value. A StudyError
    // thrown in here is no json::exception, so it passes the handlers below with its own message.
    const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // The outermost object is at depth 0, so 32 levels pass and the 33rd is refused.
                // Only the top-level key is named, as it is sure to be current: the deeper part of
                // the path may still belong to an earlier sibling.
                if (depth >= kMaxDepth) throw StudyError(fmt::format("{}: nested deeper than {} levels", where(1), kMaxDepth));
                open.emplace_back(event == json::parse_event_t::array_start, std::set<std::string>{});
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!open.empty()) open.pop_back();
                break;
            case json::parse_event_t::key: {
                // Arrays add no key to the path, so its length follows the open objects alone. At
                // a key inside two open objects the path is cut to one entry, which drops the
                // previous sibling and what lay below it, and then the new key is added.
                const std::size_t objects = static_cast<std::size_t>(
                    std::count_if(open.begin(), open.end(), [](const auto& level) { return !level.first; }));
                path.resize(objects > 0 ? objects - 1 : 0);
                path.push_back(parsed.get<std::string>());
                // The set belongs to the innermost open object, so the same key may appear in two
                // different objects.
                if (!open.empty() && !open.back().second.insert(path.back()).second) throw StudyError(where(path.size()) + ": given twice");
                break;
            }
            case json::parse_event_t::value: break;
        }
        return true;
    };
    try {
        // json::out_of_range derives from json::exception, so its handler has to come first to be
        // reached.
        return json::parse(text, check);
    } catch (const json::out_of_range& e) {
        // 1e400 and the like: no double holds them.
        throw StudyError(std::string("a number beyond the range of double: ") + e.what());
    } catch (const json::exception& e) {
        throw StudyError(std::string("not valid JSON: ") + e.what());
    }
}

// Takes integers as well as fractions. The name passed as what begins the message, so callers give
// the full key, such as "params.k".
double Number(const json& value, const std::string& what) {
    if (!value.is_number()) throw StudyError(what + ": a number is needed, not " + value.dump());
    const double v = value.get<double>();
    if (!std::isfinite(v)) throw StudyError(what + ": must be finite");
    return v;
}

// The negated comparison would refuse a NaN too, so the check does not lean on Number having done
// so.
double Positive(const json& value, const std::string& what) {
    const double v = Number(value, what);
    if (!(v > 0.0)) throw StudyError(what + ": must be greater than zero, not " + value.dump());
    return v;
}

// The parser stores a whole number without a sign as unsigned, and one with a minus as signed.
// Both 5.0 and a whole number too large for 64 bits become floating point and are refused here,
// not rounded.
std::uint64_t Count(const json& value, const std::string& what, std::uint64_t minimum) {
    if (!value.is_number_integer() || (value.is_number_integer() && !value.is_number_unsigned() && value.get<long long>() < 0)) {
        throw StudyError(what + ": a whole number of at least " + std::to_string(minimum) + " is needed, not " + value.dump());
    }
    const std::uint64_t v = value.get<std::uint64_t>();
    if (v < minimum) throw StudyError(what + ": must be at least " + std::to_string(minimum));
    return v;
}

// An exactly of 0 takes a list of any length but an empty one. Runs and Values rely on that: a
// list of no values would make the number of runs zero and the remainders in Values divide by
// zero.
std::vector<double> NumberList(const json& value, const std::string& what, std::size_t exactly = 0) {
    if (!value.is_array() || value.empty()) throw StudyError(what + ": a list of numbers is needed, not " + value.dump());
    if (exactly != 0 && value.size() != exactly) throw StudyError(what + ": " + std::to_string(exactly) + " numbers are needed");
    std::vector<double> out;
    for (std::size_t i = 0; i < value.size(); ++i) out.push_back(Number(value[i], what + "[" + std::to_string(i) + "]"));
    return out;
}

// Builds one variable from its name and an object with a single key, the kind. The name later
// becomes the mark ${name} in Inputs and the left side of name=value in Params, which is why
// characters that would break such texts are refused first.
Variable ReadVariable(const std::string& name, const json& form) {
    const std::string what = "vary." + name;
    if (name.empty() || name.find_first_of("/${}.,\"\t\n\r") != std::string::npos) {
        throw StudyError(what + ": a variable name may not be empty or hold / $ { } . , \" or a control character");
    }
    // The columns of the results table that are not variables.
    static const char* const kTaken[] = {"run", "exit_code", "message", "stop_time"};
    if (std::any_of(std::begin(kTaken), std::end(kTaken), [&name](const char* taken) { return name == taken; })) {
        throw StudyError(what + ": '" + name + "' names a column of the results; the variable needs another name");
    }
    if (!form.is_object() || form.size() != 1) {
        throw StudyError(what + ": one of {\"grid\": [...]}, {\"values\": [...]}, {\"uniform\": [low, high]}, "
                                "{\"normal\": [mean, sd]}, {\"lognormal\": [mu, sigma]} is needed");
    }
    Variable v;
    v.name = name;
    const std::string kind = form.begin().key();
    const json& args = form.begin().value();
    if (kind == "grid" || kind == "values") {
        v.kind = kind == "grid" ? VaryKind::kGrid : VaryKind::kValues;
        v.values = NumberList(args, what + "." + kind);
        return v;
    }
    // The other kinds take two numbers whose meaning depends on the kind: low and high for
    // uniform, mean and spread for normal, and the mean and spread of the logarithm for lognormal.
    const std::vector<double> ab = NumberList(args, what + "." + kind, 2);
    v.a = ab[0];
    v.b = ab[1];
    if (kind == "uniform") {
        v.kind = VaryKind::kUniform;
        if (!(v.a < v.b)) throw StudyError(what + ".uniform: low must be less than high");
    } else if (kind == "normal" || kind == "lognormal") {
        v.kind = kind == "normal" ? VaryKind::kNormal : VaryKind::kLogNormal;
        if (!(v.b > 0.0)) throw StudyError(what + "." + kind + ": the spread must be greater than zero");
    } else {
        throw StudyError(what + ": unknown kind '" + kind + "' (grid, values, uniform, normal, lognormal)");
    }
    return v;
}

// Splits the text at its first colon: "settling:0.05" gives the name settling and the band 0.05,
// while plain "settling" keeps the band a new Quantity starts with.
Quantity ReadQuantity(const std::string& text, const std::string& what) {
    Quantity q;
    std::string name = text;
    std::string band;
    if (const auto colon = text.find(':'); colon != std::string::npos) {
        name = text.substr(0, colon);
        band = text.substr(colon + 1);
    }
    if (name == "final") q.kind = QuantityKind::kFinal;
    else if (name == "min") q.kind = QuantityKind::kMin;
    else if (name == "max") q.kind = QuantityKind::kMax;
    else if (name == "overshoot") q.kind = QuantityKind::kOvershoot;
    else if (name == "settling") q.kind = QuantityKind::kSettling;
    else throw StudyError(what + ": unknown '" + text + "' (series, final, min, max, overshoot, settling[:BAND], stop_time)");
    if (!band.empty()) {
        if (q.kind != QuantityKind::kSettling) throw StudyError(what + ": only settling takes a band: '" + text + "'");
        char* end = nullptr;
        errno = 0;
        q.band = std::strtod(band.c_str(), &end);
        // strtod stops quietly at the first character it cannot use, so "0.05x" is caught by end
        // falling short of the text's end. It also reads "inf", which the last test refuses.
        if (errno != 0 || end != band.c_str() + band.size() || !(q.band > 0.0) || !std::isfinite(q.band)) {
            throw StudyError(what + ": the band of '" + text + "' must be a number greater than zero");
        }
    }
    return q;
}

// The names used as ${name} in a signal.
std::set<std::string> Placeholders(const std::string& signal, const std::string& what) {
    std::set<std::string> names;
    for (std::size_t at = signal.find('$'); at != std::string::npos; at = signal.find('$', at + 1)) {
        const std::size_t close = signal.find('}', at);
        if (at + 1 >= signal.size() || signal[at + 1] != '{' || close == std::string::npos) {
            throw StudyError(what + ": '$' must begin a ${name}");
        }
        // In "ramp:${k}" the dollar is at 5 and the brace closes at 8, so one character from
        // position 7 is taken: "k". An empty ${} yields an empty name, which ParseStudy refuses
        // later because no variable can have it.
        names.insert(signal.substr(at + 2, close - at - 2));
    }
    return names;
}

// Absolute paths stay as they are, and so does a relative one when no base folder is given.
std::string Resolve(const std::string& path, const std::string& baseDir) {
    if (path.empty() || path[0] == '/' || baseDir.empty()) return path;
    return baseDir + "/" + path;
}

// A number as the host's options read it back: the shortest exact form.
std::string Exact(double value) { return fmt::format("{}", value); }

}  // namespace

// Gives the same words that ReadQuantity accepts. The band is left out, so two settling quantities
// would share one name; ParseStudy refuses such a pair.
std::string Quantity::Name() const {
    switch (kind) {
        case QuantityKind::kFinal: return "final";
        case QuantityKind::kMin: return "min";
        case QuantityKind::kMax: return "max";
        case QuantityKind::kOvershoot: return "overshoot";
        case QuantityKind::kSettling: return "settling";
    }
    return "";
}

// The order of the parts matters: inputs come before vary, since a variable must know whether a
// signal uses it, and params come before vary for the clash check. The run limit comes last, when
// the lists and the number of draws are known. Objects of this JSON type iterate sorted by key, so
// vary ends up in order of name, not in the order of the file.
Study ParseStudy(const std::string& text, const std::string& baseDir) {
    json doc = ReadDocument(text);
    if (!doc.is_object()) throw StudyError("a study is a JSON object");
    const auto items = doc.items();
    const auto unknown = std::find_if(items.begin(), items.end(), [](const auto& item) {
        return std::find(std::begin(kKnownKeys), std::end(kKnownKeys), item.key()) == std::end(kKnownKeys);
    });
    if (unknown != items.end()) throw StudyError("unknown key '" + unknown.key() + "'");
    Study s;
    if (!doc.contains("library") || !doc["library"].is_string() || doc["library"].get<std::string>().empty()) {
        throw StudyError("library: the path of the library is needed");
    }
    s.library = Resolve(doc["library"].get<std::string>(), baseDir);
    if (!doc.contains("stop_time")) throw StudyError("stop_time: needed");
    s.stopTime = Positive(doc["stop_time"], "stop_time");
    if (doc.contains("interval")) s.interval = Positive(doc["interval"], "interval");
    // A stop time of 10 with an interval of 1e-8 would give 1e9 rows and is refused. The first
    // test keeps a zero interval out of the division.
    if (s.interval > 0.0 && s.stopTime / s.interval > 1e8) throw StudyError("interval: more than 1e8 rows a run");
    if (doc.contains("rtol")) s.rtol = Positive(doc["rtol"], "rtol");
    if (doc.contains("atol")) s.atol = Positive(doc["atol"], "atol");
    // The count has 64 unsigned bits, so it is capped at LONG_MAX before the cast; a larger number
    // would not fit a long.
    if (doc.contains("max_steps")) s.maxSteps = static_cast<long>(std::min<std::uint64_t>(Count(doc["max_steps"], "max_steps", 1), LONG_MAX));
    if (doc.contains("timeout")) s.timeout = Positive(doc["timeout"], "timeout");
    if (doc.contains("isolate")) {
        if (!doc["isolate"].is_boolean()) throw StudyError("isolate: true or false");
        s.isolate = doc["isolate"].get<bool>();
    }

    // The variable names found in any input signal. They decide below whether a variable is
    // written into signals or passed as a parameter.
    std::set<std::string> used;
    if (doc.contains("inputs")) {
        if (!doc["inputs"].is_object()) throw StudyError("inputs: an object {\"1\": \"step:0.01:0:1\"} is needed");
        for (const auto& item : doc["inputs"].items()) {
            if (!item.value().is_string()) throw StudyError("inputs." + item.key() + ": a signal text is needed");
            const std::string signal = item.value().get<std::string>();
            for (const std::string& name : Placeholders(signal, "inputs." + item.key())) used.insert(name);
            s.inputs.emplace_back(item.key(), signal);
        }
    }
    if (doc.contains("params")) {
        if (!doc["params"].is_object()) throw StudyError("params: an object {\"NAME\": VALUE} is needed");
        for (const auto& item : doc["params"].items()) s.params.emplace_back(item.key(), Number(item.value(), "params." + item.key()));
    }
    bool random = false;
    if (doc.contains("vary")) {
        if (!doc["vary"].is_object()) throw StudyError("vary: an object of variables is needed");
        // Zero means that no "values" list has been seen yet, which is unambiguous because
        // NumberList refuses empty lists.
        std::size_t listLength = 0;
        for (const auto& item : doc["vary"].items()) {
            Variable v = ReadVariable(item.key(), item.value());
            // Params leaves such a variable out, since its value reaches the run through the
            // signal text.
            v.placeholder = used.count(v.name) != 0;
            for (const auto& [name, value] : s.params) {
                if (name == v.name) throw StudyError("vary." + v.name + ": also fixed in params");
            }
            random = random || v.Random();
            if (v.kind == VaryKind::kValues) {
                if (listLength != 0 && v.values.size() != listLength) {
                    throw StudyError("vary." + v.name + ": every \"values\" list must have the same length (" +
                                     std::to_string(listLength) + "), as they are taken together");
                }
                listLength = v.values.size();
            }
            s.vary.push_back(std::move(v));
        }
    }
    // Without this check a mistyped ${name} would stay in the signal unreplaced, as Inputs only
    // replaces the names of vary.
    for (const std::string& name : used) {
        bool found = false;
        for (const Variable& v : s.vary) found = found || v.name == name;
        if (!found) throw StudyError("inputs: ${" + name + "} names no variable of vary");
    }
    // runs and seed are required with random variables and refused without them, so a number that
    // would have no effect is not passed over in silence. Here runs means draws per grid point:
    // two grid values with runs 100 make 200 runs.
    if (random) {
        if (!doc.contains("runs")) throw StudyError("runs: needed for the random variables (draws per grid point)");
        s.samples = Count(doc["runs"], "runs", 1);
        if (!doc.contains("seed")) throw StudyError("seed: needed for the random variables, so that the study can be made again");
        s.seed = Count(doc["seed"], "seed", 0);
    } else if (doc.contains("runs") || doc.contains("seed")) {
        throw StudyError(std::string(doc.contains("runs") ? "runs" : "seed") +
                         ": only a study with random variables (uniform, normal, lognormal) takes it");
    }
    if (doc.contains("sampling")) {
        const json& sampling = doc["sampling"];
        // Comparing a JSON value with a text is false for any other type, so a number or null ends
        // in the error as well.
        if (sampling == "random") s.sampling = Sampling::kRandom;
        else if (sampling == "latin_hypercube") s.sampling = Sampling::kLatinHypercube;
        else throw StudyError("sampling: \"random\" or \"latin_hypercube\", not " + sampling.dump());
    }
    if (doc.contains("keep")) {
        if (!doc["keep"].is_array()) throw StudyError("keep: a list such as [\"final\", \"min\", \"max\"] is needed");
        std::set<std::string> seen;
        for (const json& item : doc["keep"]) {
            if (!item.is_string()) throw StudyError("keep: names are texts, not " + item.dump());
            const std::string name = item.get<std::string>();
            if (name == "series") s.keepSeries = true;
            else if (name == "stop_time") s.keepStopTime = true;
            else s.quantities.push_back(ReadQuantity(name, "keep"));
            // The band is cut off before the comparison, so "settling:0.02" and "settling:0.05"
            // count as the same name given twice.
            const std::string key = name.substr(0, name.find(':'));
            if (!seen.insert(key).second) throw StudyError("keep: '" + key + "' given twice");
        }
    } else {
        // Without keep, the final, least and greatest values are kept. An empty keep list is
        // different: it leaves no quantities.
        s.quantities = {Quantity{QuantityKind::kFinal, 0.02}, Quantity{QuantityKind::kMin, 0.02}, Quantity{QuantityKind::kMax, 0.02}};
    }
    if (doc.contains("outputs")) {
        if (!doc["outputs"].is_array()) throw StudyError("outputs: a list such as [\"y0\"] is needed");
        for (const json& item : doc["outputs"]) {
            // Accepts "y3", "3" and the number 3 alike. A lone "y" leaves an empty label and is
            // refused, and so is 2.5, where strtol stops at the point.
            std::string label = item.is_string() ? item.get<std::string>() : item.dump();
            if (!label.empty() && label[0] == 'y') label.erase(0, 1);
            char* end = nullptr;
            const long index = std::strtol(label.c_str(), &end, 10);
            // The upper bound also makes the cast to int below fit, and it catches a number too
            // long for strtol, which then returns LONG_MAX.
            if (label.empty() || *end != '\0' || index < 0 || index > 100000) {
                throw StudyError("outputs: '" + item.dump() + "' is no output (y0, y1, ...)");
            }
            s.outputs.push_back(static_cast<int>(index));
        }
    }
    if (static_cast<double>(s.Runs()) > kMaxRuns) throw StudyError("the study has more than 1e12 runs");
    // The canonical text holds the resolved library path. Its keys are sorted and its layout is
    // fixed, so two files that differ only in key order or spacing give the same text.
    doc["library"] = s.library;
    s.canonical = doc.dump(2);
    return s;
}

Study LoadStudy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StudyError("cannot read the study " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    const auto slash = path.find_last_of('/');
    // A bare file name means the current folder. For "/a.json" the part before the slash is empty,
    // which stands for the root.
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (dir.empty()) dir = "/";
    // The library is found from the study's folder, wherever the sweep runs.
    if (char* real = realpath(dir.c_str(), nullptr)) {
        dir = real;
        std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    }
    // ParseStudy knows only the text, so the file's path is put before its message here.
    try {
        return ParseStudy(text.str(), dir);
    } catch (const SweepError& e) {
        throw StudyError(path + ": " + e.what());
    }
}

// Multiplies the grid sizes, the common length of the "values" lists, counted once because they
// advance together, and the draws. With no variables the result is 1.
std::uint64_t Study::Runs() const {
    // The product is also kept as a double because the integer one can wrap: seven grids of 1000
    // values make 1e21, beyond 64 bits. The double shows this, and the result is then one more
    // than kMaxRuns, which ParseStudy refuses.
    double total = 1.0;
    std::uint64_t runs = 1;
    std::uint64_t list = 0;
    for (const Variable& v : vary) {
        if (v.kind == VaryKind::kGrid) {
            runs *= v.values.size();
            total *= static_cast<double>(v.values.size());
        }
        if (v.kind == VaryKind::kValues) list = v.values.size();
    }
    if (list != 0) {
        runs *= list;
        total *= static_cast<double>(list);
    }
    if (samples != 0) {
        runs *= samples;
        total *= static_cast<double>(samples);
    }
    return total > kMaxRuns ? static_cast<std::uint64_t>(kMaxRuns) + 1 : runs;
}

// Reads the run number, which must be below Runs(), as digits of mixed size: the draw changes
// fastest, then the place in the "values" lists, then the grid. With 3 draws, lists of 2 and one
// grid of 2, run 7 is draw 1 with 2 left over, then list item 0 with 1 left over, then grid value
// 1.
std::vector<double> Study::Values(std::uint64_t run) const {
    const std::uint64_t draws = samples == 0 ? 1 : samples;
    const std::uint64_t sample = run % draws;
    std::uint64_t rest = run / draws;
    const auto listed = std::find_if(vary.begin(), vary.end(), [](const Variable& v) { return v.kind == VaryKind::kValues; });
    const std::uint64_t list = listed == vary.end() ? 1 : listed->values.size();
    const std::uint64_t item = rest % list;
    rest /= list;
    std::vector<double> out(vary.size());
    // The last grid variable changes fastest.
    for (std::size_t i = vary.size(); i-- > 0;) {
        const Variable& v = vary[i];
        if (v.kind != VaryKind::kGrid) continue;
        out[i] = v.values[rest % v.values.size()];
        rest /= v.values.size();
    }
    // Counts random variables only, so adding a grid variable leaves the draws as they were.
    // Adding a random one whose name sorts earlier shifts the streams of those after it.
    std::uint64_t stream = 0;
    for (std::size_t i = 0; i < vary.size(); ++i) {
        const Variable& v = vary[i];
        if (v.kind == VaryKind::kValues) out[i] = v.values[item];
        if (!v.Random()) continue;
        // The same draws at every grid point: the points differ only by the grid.
        double p = UnitDraw(seed, 2 * stream, sample);
        // The range from 0 to 1 is cut into as many equal slices as there are draws, and the draw
        // is placed inside the slice chosen by Permute. With 4 draws, slice 2 and a draw of 0.5
        // give (2 + 0.5) / 4 = 0.625. The odd stream number keeps the choice of slice apart from
        // the draw itself.
        if (sampling == Sampling::kLatinHypercube) {
            const std::uint64_t stratum = Permute(sample, draws, seed, 2 * stream + 1);
            p = (static_cast<double>(stratum) + p) / static_cast<double>(draws);
            // Rounding in the sum can bring p up to 1, where the normal quantile is infinite, so
            // it is held at the largest double below 1.
            if (!(p < 1.0)) p = std::nextafter(1.0, 0.0);
        }
        ++stream;
        // For a uniform from 2 to 6, p = 0.25 gives 3. A lognormal value is the exponential of a
        // normal one, so a and b apply to its logarithm.
        if (v.kind == VaryKind::kUniform) out[i] = v.a + (v.b - v.a) * p;
        else if (v.kind == VaryKind::kNormal) out[i] = v.a + v.b * NormalQuantile(p);
        else out[i] = std::exp(v.a + v.b * NormalQuantile(p));
    }
    return out;
}

// Replaces each mark by the variable's value: input 1 with "step:${t}:0:1" and t = 0.5 becomes
// "1=step:0.5:0:1". The values must be in the order of vary, one for each variable, as Values
// returns them.
std::vector<std::string> Study::Inputs(const std::vector<double>& values) const {
    std::vector<std::string> out;
    for (const auto& [index, signal] : inputs) {
        std::string text = signal;
        for (std::size_t i = 0; i < vary.size(); ++i) {
            const std::string mark = "${" + vary[i].name + "}";
            for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
                const std::string value = Exact(values[i]);
                text.replace(at, mark.size(), value);
                // The search goes on behind the inserted number, so a mark used several times in
                // one signal is replaced each time.
                at += value.size();
            }
        }
        out.push_back(index + "=" + text);
    }
    return out;
}

// Fixed parameters come first, then the variables that no signal uses. No name can come twice,
// because ParseStudy refuses a variable that is also in params.
std::vector<std::string> Study::Params(const std::vector<double>& values) const {
    std::vector<std::string> out;
    for (const auto& [name, value] : params) out.push_back(name + "=" + Exact(value));
    for (std::size_t i = 0; i < vary.size(); ++i) {
        if (!vary[i].placeholder) out.push_back(vary[i].name + "=" + Exact(values[i]));
    }
    return out;
}

}  // namespace kvo::sweep
