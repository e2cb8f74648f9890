// The checker's findings: one line each, with an id, a category, a verdict
// and one line of evidence, written as text or as JSON.
#ifndef KVO_CHECK_REPORT_H
#define KVO_CHECK_REPORT_H

#include <string>
#include <vector>

namespace kvo::check {

enum class Verdict { kPass, kWarn, kFail };

const char* VerdictName(Verdict verdict);

struct Finding {
    std::string id;        // category.name, e.g. "buffers.guards"
    std::string category;  // one of kCategories
    Verdict verdict = Verdict::kPass;
    std::string detail;    // one line: the call and the values
};

// The categories in the order the report lists them.
extern const char* const kCategories[17];

struct Report {
    std::string library;
    std::vector<Finding> checks;

    void Add(const std::string& id, Verdict verdict, const std::string& detail);
    [[nodiscard]] int Count(Verdict verdict) const;
    [[nodiscard]] bool Failed() const { return Count(Verdict::kFail) > 0; }
    // Orders the findings by category (kCategories), keeping the order within one.
    void Sort();
};

// "pass  buffers.guards  <detail>" lines and a summary line.
std::string FormatText(const Report& report);
// {"library": ..., "checks": [{"id","category","verdict","detail"}, ...], "summary": {"pass","warn","fail"}}
std::string FormatJson(const Report& report);

// The category of an id: the part before the first dot.
std::string CategoryOf(const std::string& id);

}  // namespace kvo::check

#endif  // KVO_CHECK_REPORT_H
