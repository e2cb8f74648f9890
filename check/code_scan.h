// Scans of 32-bit x86 machine code with the Capstone disassembler: how an
// export returns (cdecl leaves the arguments to the caller, stdcall removes
// them with `ret N`), and whether doubles are computed with x87 or SSE2.
#ifndef KVO_CHECK_CODE_SCAN_H
#define KVO_CHECK_CODE_SCAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "binary_file.h"

namespace kvo::check {

struct ReturnScan {
    enum class Kind { kCallerCleans, kCalleeCleans, kUnknown } kind = Kind::kUnknown;
    std::uint32_t removedBytes = 0;  // N of `ret N`
    std::uint64_t address = 0;       // of that return
    std::string note;                // why the kind is unknown
};

// Follows every path of the function at address (through its jumps, tail
// jumps included) to its returns. bits is 32 or 64.
ReturnScan ScanReturns(const BinaryFile& file, std::uint64_t address);

struct ArithmeticScan {
    int x87 = 0;   // x87 arithmetic: fadd, fsub, fmul, fdiv, fsqrt and their forms
    int sse2 = 0;  // SSE2 scalar double arithmetic: addsd, subsd, mulsd, divsd, sqrtsd
    std::string x87Sample;  // the first x87 arithmetic instruction seen, with its address
};

// Counts the double arithmetic of every executable section.
ArithmeticScan ScanArithmetic(const BinaryFile& file);

struct ReachableArithmetic {
    ArithmeticScan reached;  // in the exports and the functions they call, up to the depth
    std::string x87Where;    // the export whose code reached the first x87 instruction
    int x87Elsewhere = 0;    // x87 arithmetic in the rest of the code (a runtime's deeper functions)
    std::string elsewhereSample;
};

// The double arithmetic of the code reachable from the exports through
// jumps and through calls up to depth deep, and what lies beyond.
ReachableArithmetic ScanExportArithmetic(const BinaryFile& file, int depth);

// The same scans on raw code (for the tests).
// entries: where other functions begin (a path that reaches one has left the function).
ReturnScan ScanReturnsInCode(const std::vector<std::uint8_t>& code, std::uint64_t base, std::uint64_t address, int bits,
                             const std::vector<std::uint64_t>& entries = {});
ArithmeticScan ScanArithmeticInCode(const std::vector<std::uint8_t>& code, std::uint64_t base, int bits);

}  // namespace kvo::check

#endif  // KVO_CHECK_CODE_SCAN_H
