// What the checker reads of other processes from /proc.
#ifndef KVO_CHECK_PROCESS_TABLE_H
#define KVO_CHECK_PROCESS_TABLE_H

#include <sys/types.h>

#include <vector>

namespace kvo::check {

// The parent of a process; 0 when it cannot be read.
pid_t ParentOf(pid_t pid);
// Every process whose parent is parent.
std::vector<pid_t> ChildrenOf(pid_t parent);

}  // namespace kvo::check

#endif  // KVO_CHECK_PROCESS_TABLE_H
