/*
 * Reads the identity texts before and after the start and files one finding for each, requiring
 * both answers to be well formed, within their buffers and equal. A last call without a buffer
 * must give status 1.
 */
#include "group_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace kvo::check {
namespace {

// The label completes the finding's id, as in "texts.version".
struct TextExport {
    Id id;
    const char* label;
};
constexpr TextExport kIdentityTexts[] = {{Id::GSI_GetVersionNumber, "version"},
                                         {Id::GSI_GetSourceCreator, "creator"},
                                         {Id::GSI_GetModelName, "model_name"},
                                         {Id::GSI_GetZanthModelName, "host_model_name"}};

}  // namespace

void Texts(ChildSession& s, const DynamicOptions& /*options*/) {
    Driver d(s);
    std::vector<CallResult> before;
    // Has to run before Start; results are paired with the table by index, so both loops must keep
    // its order.
    std::transform(std::begin(kIdentityTexts), std::end(kIdentityTexts), std::back_inserter(before),
                   [&d](const TextExport& t) { return d.Call(t.id); });
    d.Start();
    for (std::size_t i = 0; i < std::size(kIdentityTexts); ++i) {
        const CallResult after = d.Call(kIdentityTexts[i].id);
        Problems p;
        for (const CallResult* r : std::initializer_list<const CallResult*>{&before[i], &after}) {
            const std::string problem = r->TextProblem();
            if (!problem.empty()) p.Add(r->Name() + (r == &before[i] ? " before GSI_Initialize: " : ": ") + problem);
            p.Add(r->GuardBreaches(CallResult::Buffers::kTexts));
        }
        // Compared only when neither answer has a problem, so a malformed text is not reported a
        // second time as a difference.
        if (p.Empty() && before[i].Text() != after.Text())
            p.Add("\"" + before[i].Text() + "\" before GSI_Initialize, \"" + after.Text() + "\" after");
        // The size counts the closing zero: five characters are 6 bytes.
        p.Report(s, std::string("texts.") + kIdentityTexts[i].label,
                 after.Name() + ": \"" + after.Text() + "\" (" + std::to_string(after.Text().size() + 1) +
                     " bytes), printable, nothing written past its zero");
    }
    // Stays set in the driver's inputs, so this check comes after the calls that need a buffer.
    d.in.nullText = true;
    const CallResult null = d.Call(Id::GSI_GetModelName);
    if (null.Status() == 1) s.Add("texts.null_buffer", Verdict::kPass, "GSI_GetModelName(null, status): status 1");
    else s.Add("texts.null_buffer", Verdict::kFail, "GSI_GetModelName(null, status): status " + std::to_string(null.Status()) + ", expected 1 (no buffer given)");
}

}  // namespace kvo::check
