// What a point of a run is; the results' event column.
#ifndef KVO_SIM_ROW_KIND_H
#define KVO_SIM_ROW_KIND_H

namespace kvo {

// 0 an output, 1 a discrete event, 2 a discrete event at which the library
// asked for a restart.
enum class RowKind { kOutput = 0, kEvent = 1, kRestart = 2 };

}  // namespace kvo

#endif  // KVO_SIM_ROW_KIND_H
