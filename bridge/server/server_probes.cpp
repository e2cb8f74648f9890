/*
 * Checks how a library treats its arguments, by moving arrays against a faulting page and by
 * measuring the stack around a call. GuardArrays must run before the call and ReleaseArrays after
 * it; between the two, g_args and g_entry describe the call in progress, and DescribeGuardFault
 * reads them from the fault handler to turn an address into an argument and element. They are
 * plain globals, so one guarded call can be in progress at a time. CallCountingPops uses none of
 * this state.
 */
#include "server_probes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvo::bridge {
namespace {

struct GuardedArg {
    GuardedBlock block;
    unsigned char* data = nullptr;   // the copy the library sees
    unsigned char* arena = nullptr;  // where the argument lies in the region
    std::uint32_t bytes = 0;
    int arg = -1;
};

const gsi::ExportInfo* g_entry = nullptr;
GuardedArg g_args[gsi::kMaxArgs];
int g_count = 0;

// Only the exact value "1" switches a probe on; unset or other text leaves it off.
bool Set(const char* name) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at the start
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

ProbeSettings ReadProbeSettings() { return ProbeSettings{Set("GSI_BRIDGE_PAGE_GUARDS"), Set("GSI_BRIDGE_PROBE_STACK")}; }

// Keeps a pointer to entry, which must therefore outlive the call. Null pointers and by-value
// arguments are passed over, so g_args is packed and arg remembers the original position.
void GuardArrays(const gsi::ExportInfo& entry, gsi::ArgValue* values, const std::uint32_t* bytes) {
    g_entry = &entry;
    g_count = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        if (!gsi::IsPointer(entry.args[i].kind) || values[i].pointer == nullptr) continue;
        GuardedArg& g = g_args[g_count];
        g.block = AllocateGuarded(bytes[i]);
        if (g.block.base == nullptr) continue;  // left in the arena, unguarded
        g.arg = i;
        g.bytes = bytes[i];
        g.arena = static_cast<unsigned char*>(values[i].pointer);
        // The copy ends exactly at the guard page, so the first byte past it faults: 16 bytes
        // start at guard - 16.
        g.data = g.block.guard - bytes[i];
        std::memcpy(g.data, g.arena, bytes[i]);
        values[i].pointer = g.data;
        ++g_count;
    }
}

void ReleaseArrays(gsi::ArgValue* values) {
    for (int k = 0; k < g_count; ++k) {
        // Copies back before freeing, so that the library's results reach the arena.
        std::memcpy(g_args[k].arena, g_args[k].data, g_args[k].bytes);
        values[g_args[k].arg].pointer = g_args[k].arena;
        FreeGuarded(g_args[k].block);
    }
    g_count = 0;
}

bool DescribeGuardFault(const void* address, bool write, char* text, std::size_t size) {
    const auto* a = static_cast<const unsigned char*>(address);
    for (int k = 0; k < g_count && g_entry != nullptr; ++k) {
        const GuardedArg& g = g_args[k];
        // Only addresses inside this argument's one guard page are matched.
        if (a < g.block.guard || a >= g.block.guard + PageBytes()) continue;
        const gsi::ArgInfo& info = g_entry->args[g.arg];
        const std::size_t element = gsi::ElementSize(info.kind) > 0 ? gsi::ElementSize(info.kind) : 1;
        // The index is rounded down to a whole element: with 16 bytes of 8-byte elements, a fault
        // at the guard is offset 16, giving index 2 of 2.
        const auto at = static_cast<unsigned long>((static_cast<std::size_t>(a - g.data)) / element);
        const auto count = static_cast<unsigned long>(g.bytes / element);
        const char* verb = write ? "wrote" : "read";
        // A fault handler's formatting: no allocation.
        if (element == 1) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
            (void)std::snprintf(text, size, "%s %s byte %lu of %s, past the %lu bytes given", g_entry->name, verb, at, info.name, count);
        } else {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
            (void)std::snprintf(text, size, "%s %s %s[%lu], past its %lu element%s", g_entry->name, verb, info.name, at, count, count == 1 ? "" : "s");
        }
        return true;
    }
    return false;
}

std::uint32_t CallCountingPops(void* fn, const gsi::ExportInfo& entry, const gsi::ArgValue* values) {
#if defined(__i386__)
    // The 32-bit stack slots, first argument first: a double takes two.
    std::uint32_t slots[2 * gsi::kMaxArgs] = {};
    std::uint32_t count = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::ArgKind k = entry.args[i].kind;
        if (k == gsi::ArgKind::Real || k == gsi::ArgKind::IgnoredReal) {
            std::memcpy(&slots[count], &values[i].real, 8);
            count += 2;
        } else if (gsi::IsPointer(k)) {
            slots[count++] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(values[i].pointer));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        } else {
            slots[count++] = static_cast<std::uint32_t>(values[i].integer);
        }
    }
    std::uint32_t left = 0;  // bytes of arguments still on the stack after the return
    const std::uint32_t* from = slots;
    // Notes the stack pointer in edi, which the callee must preserve, then pushes the slots last
    // to first so that the first argument ends up lowest. After the call, edi minus esp is what
    // was left, and esp is restored whoever removed the arguments.
    __asm__ volatile(
        "movl %%esp, %%edi\n\t"
        "movl %[count], %%ecx\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "decl %%ecx\n\t"
        "pushl (%%esi,%%ecx,4)\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%%ebx\n\t"
        "movl %%edi, %%eax\n\t"
        "subl %%esp, %%eax\n\t"
        "movl %%edi, %%esp\n\t"
        : "=&a"(left)
        : "b"(fn), "S"(from), [count] "m"(count)
        : "ecx", "edx", "edi", "memory", "cc");
    // With 4 slots, 16 bytes were pushed: a cdecl export leaves 16 and gives 0, a stdcall one
    // leaves 0 and gives 16.
    return count * 4U - left;
#else
    (void)fn;
    (void)entry;
    (void)values;
    return 0;  // not called: kStackProbe is false
#endif
}

}  // namespace kvo::bridge
