/*
 * Collects findings, puts them in report order and writes them as text or JSON. Report::Add
 * appends in call order and takes the category from the id; Sort then groups the findings by their
 * category's place in kCategories. Neither formatter sorts, so Sort has to run first where order
 * matters, as RunChecks does before it returns.
 */
#include "report.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <nlohmann/json.hpp>

namespace kvo::check {

// The position here is the rank Sort uses. The size is repeated in the header, so a new category
// changes both; an entry too few would leave a null pointer, which Sort must not compare with a
// string.
const char* const kCategories[17] = {"binary",      "exports", "imports",  "startup",    "texts",   "buffers",
                                     "inputs",      "determinism", "events", "partials", "parameters", "signals",
                                     "status",      "memory",  "hang",     "arithmetic", "host"};

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::kPass: return "pass";
        case Verdict::kWarn: return "warn";
        case Verdict::kFail: return "fail";
    }
    // Reached only by a value outside the enumerators, which then reads as a failure.
    return "fail";
}

// An id without a dot is its own category: find gives npos, and substr then takes the whole
// string.
std::string CategoryOf(const std::string& id) { return id.substr(0, id.find('.')); }

void Report::Add(const std::string& id, Verdict verdict, const std::string& detail) {
    checks.push_back(Finding{id, CategoryOf(id), verdict, detail});
}

int Report::Count(Verdict verdict) const {
    return static_cast<int>(std::count_if(checks.begin(), checks.end(),
                                          [verdict](const Finding& f) { return f.verdict == verdict; }));
}

void Report::Sort() {
    const auto rank = [](const std::string& category) {
        const auto* const end = std::end(kCategories);
        const auto* const it =
            std::find_if(std::begin(kCategories), end, [&](const char* c) { return category == c; });
        // A category not in the table gets 17, one past the last index, and so sorts behind the
        // known ones.
        return static_cast<int>(it - std::begin(kCategories));
    };
    std::stable_sort(checks.begin(), checks.end(),
                     [&](const Finding& a, const Finding& b) { return rank(a.category) < rank(b.category); });
}

std::string FormatText(const Report& report) {
    std::size_t width = 0;
    for (const Finding& f : report.checks) width = std::max(width, f.id.size());
    std::string out = "library: " + report.library + "\n";
    for (const Finding& f : report.checks) {
        out += VerdictName(f.verdict);
        out += "  ";
        out += f.id;
        // width is the longest id, so the subtraction cannot wrap: beside "buffers.guards" (14),
        // "exports.cdecl" (13) gets 14 - 13 + 2 = 3 spaces.
        out.append(width - f.id.size() + 2, ' ');
        out += f.detail;
        out += "\n";
    }
    out += "summary: " + std::to_string(report.Count(Verdict::kPass)) + " pass, " +
           std::to_string(report.Count(Verdict::kWarn)) + " warn, " + std::to_string(report.Count(Verdict::kFail)) +
           " fail\n";
    return out;
}

std::string FormatJson(const Report& report) {
    // ordered_json keeps the keys as inserted; the plain json type would sort them by name.
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    std::transform(report.checks.begin(), report.checks.end(), std::back_inserter(checks), [](const Finding& f) {
        return nlohmann::ordered_json{{"id", f.id}, {"category", f.category}, {"verdict", VerdictName(f.verdict)}, {"detail", f.detail}};
    });
    const nlohmann::ordered_json doc{{"library", report.library},
                                     {"checks", checks},
                                     {"summary",
                                      {{"pass", report.Count(Verdict::kPass)},
                                       {"warn", report.Count(Verdict::kWarn)},
                                       {"fail", report.Count(Verdict::kFail)}}}};
    // Texts from a library may hold any bytes: replace what is not UTF-8.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kvo::check
