// Two probes a checker asks of the server through its environment, for the
// checks the host's side of the bridge cannot make:
//   GSI_BRIDGE_PAGE_GUARDS=1  every array of a call is copied to memory whose
//       end meets a page that faults on any access, so a library that reads
//       or writes past an array faults there, and the crash report names the
//       export, the argument and the element;
//   GSI_BRIDGE_PROBE_STACK=1  (32-bit x86) every call goes through a stub that
//       compares the stack pointer after the return with the one before: an
//       export that removes its own arguments (stdcall) is reported as the
//       server's failure instead of corrupting its stack.
#ifndef KVO_BRIDGE_SERVER_SERVER_PROBES_H
#define KVO_BRIDGE_SERVER_SERVER_PROBES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "gsi_calls.h"

namespace kvo::bridge {

struct ProbeSettings {
    bool pageGuards = false;
    bool stack = false;
};
ProbeSettings ReadProbeSettings();

// Moves each array argument of values into guarded memory (pageGuards), and
// back into the arena after the call, values pointing there again.
void GuardArrays(const gsi::ExportInfo& entry, gsi::ArgValue* values, const std::uint32_t* bytes);
void ReleaseArrays(gsi::ArgValue* values);
// The access of a fault at address, if it touched a guard page of the call
// in progress: "read u[2], past its 2 elements"; false otherwise.
bool DescribeGuardFault(const void* address, bool write, char* text, std::size_t size);

#if defined(__i386__)
inline constexpr bool kStackProbe = true;
#else
inline constexpr bool kStackProbe = false;  // one calling convention: nothing to probe
#endif
// Calls fn with values as export entry takes them (32-bit x86); the bytes of its own
// arguments the callee removed from the stack (0 for a cdecl export).
std::uint32_t CallCountingPops(void* fn, const gsi::ExportInfo& entry, const gsi::ArgValue* values);

// Memory whose last byte meets a page that faults on any access (one
// implementation per platform).
struct GuardedBlock {
    unsigned char* base = nullptr;
    std::size_t length = 0;
    unsigned char* guard = nullptr;  // the faulting page
};
GuardedBlock AllocateGuarded(std::size_t bytes);
void FreeGuarded(GuardedBlock& block);
std::size_t PageBytes();

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_SERVER_SERVER_PROBES_H
