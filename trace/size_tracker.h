// The extents of a library's array arguments as they stand at each call: the
// sizes its own size queries report, and the Jacobian matrices it holds. The
// proxy follows the target with it, and replay the library it replays on.
#ifndef KVO_TRACE_SIZE_TRACKER_H
#define KVO_TRACE_SIZE_TRACKER_H

#include <cstddef>

#include "gsi_calls.h"

namespace kvo::trace {

class SizeTracker {
public:
    // Asks the library for its sizes (at load, and after the calls that may
    // change them: changesSizes of the argument table).
    template <class Functions>
    void Refresh(const Functions& fns) {
        sizes_ = gsi::QuerySizes(fns);
    }

    // Elements that pointer argument arg of this call spans.
    [[nodiscard]] std::size_t Count(const gsi::ExportInfo& entry, int arg, const gsi::ArgValue* values) const {
        return gsi::ElementCount(entry, arg, values, sizes_, held_);
    }

    // Follows the call's outcome.
    template <class Functions>
    void After(const Functions& fns, gsi::ExportId id, const gsi::ArgValue* values) {
        if (gsi::ExportOf(id).changesSizes) {
            Refresh(fns);
        } else if (id == gsi::ExportId::GSI_GetPartials) {
            held_.After(sizes_, gsi::ExportOf(id), values);
        }
    }

    [[nodiscard]] const gsi::Sizes& sizes() const { return sizes_; }

private:
    gsi::Sizes sizes_;
    gsi::HeldMatrices held_;
};

}  // namespace kvo::trace

#endif  // KVO_TRACE_SIZE_TRACKER_H
