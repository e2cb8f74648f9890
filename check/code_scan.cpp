#include "code_scan.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace kvo::check {
namespace {

// One Capstone handle with instruction details, closed at scope end.
class Disassembler {
public:
    explicit Disassembler(int bits) : ok_(cs_open(CS_ARCH_X86, bits == 64 ? CS_MODE_64 : CS_MODE_32, &handle_) == CS_ERR_OK) {
        if (ok_) cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
        if (ok_) insn_ = cs_malloc(handle_);
    }
    ~Disassembler() {
        if (insn_ != nullptr) cs_free(insn_, 1);
        if (ok_) cs_close(&handle_);
    }
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;
    Disassembler(Disassembler&&) = delete;
    Disassembler& operator=(Disassembler&&) = delete;

    [[nodiscard]] bool ok() const { return ok_ && insn_ != nullptr; }
    // Decodes the instruction at address; false for bytes that are no instruction.
    bool Decode(const std::vector<std::uint8_t>& code, std::uint64_t base, std::uint64_t address) {
        if (address < base || address - base >= code.size()) return false;
        const std::uint8_t* p = code.data() + (address - base);
        std::size_t left = code.size() - (address - base);
        std::uint64_t at = address;
        return cs_disasm_iter(handle_, &p, &left, &at, insn_);
    }
    [[nodiscard]] const cs_insn& insn() const { return *insn_; }
    [[nodiscard]] bool InGroup(unsigned group) const { return cs_insn_group(handle_, insn_, group); }
    // The immediate operand of a one-operand instruction (a direct jump's
    // target, the N of ret N), or 0.
    [[nodiscard]] std::int64_t Immediate() const {
        const cs_x86& x = insn_->detail->x86;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): Capstone's operand is a C union tagged by type
        if (x.op_count == 1 && x.operands[0].type == X86_OP_IMM) return x.operands[0].imm;
        return 0;
    }
    [[nodiscard]] std::uint64_t Target() const { return static_cast<std::uint64_t>(Immediate()); }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
    bool ok_ = false;
};

bool IsX87Arithmetic(unsigned id) {
    switch (id) {
        case X86_INS_FADD: case X86_INS_FADDP: case X86_INS_FIADD:
        case X86_INS_FSUB: case X86_INS_FSUBP: case X86_INS_FSUBR: case X86_INS_FSUBRP: case X86_INS_FISUB: case X86_INS_FISUBR:
        case X86_INS_FMUL: case X86_INS_FMULP: case X86_INS_FIMUL:
        case X86_INS_FDIV: case X86_INS_FDIVP: case X86_INS_FDIVR: case X86_INS_FDIVRP: case X86_INS_FIDIV: case X86_INS_FIDIVR:
        case X86_INS_FSQRT:
            return true;
        default:
            return false;
    }
}

bool IsSse2DoubleArithmetic(unsigned id) {
    switch (id) {
        case X86_INS_ADDSD: case X86_INS_SUBSD: case X86_INS_MULSD: case X86_INS_DIVSD: case X86_INS_SQRTSD:
        case X86_INS_VADDSD: case X86_INS_VSUBSD: case X86_INS_VMULSD: case X86_INS_VDIVSD: case X86_INS_VSQRTSD:
            return true;
        default:
            return false;
    }
}

constexpr int kStepLimit = 20000;  // instructions followed from one entry

}  // namespace

namespace {

// Follows the function at one entry through all its paths.
class ReturnFollower {
public:
    ReturnFollower(const std::vector<std::uint8_t>& code, std::uint64_t base, int bits, const std::vector<std::uint64_t>& entries)
        : code_(code), base_(base), entries_(entries), dis_(bits) {}

    ReturnScan Run(std::uint64_t address) {
        if (!dis_.ok()) { out_.note = "disassembler unavailable"; return out_; }
        work_.push_back(address);
        while (!work_.empty() && !done_) {
            const std::uint64_t at = work_.back();
            work_.pop_back();
            FollowPath(at);
        }
        if (done_ && out_.kind == ReturnScan::Kind::kCalleeCleans) return out_;
        // Plain returns decide only when every path was followed to its end:
        // a path lost in an indirect jump or in bytes that decode to nothing
        // may still end in ret N.
        if (plain_ && !unfollowed_) out_.kind = ReturnScan::Kind::kCallerCleans;
        else if (out_.note.empty()) out_.note = "no return found";
        return out_;
    }

private:
    // Decodes from at to the end of a straight line; forks at conditional jumps.
    void FollowPath(std::uint64_t at) {
        while (visited_.insert(at).second) {
            if (++steps_ > kStepLimit) {
                out_.note = "more than " + std::to_string(kStepLimit) + " instructions followed";
                unfollowed_ = true;
                done_ = true;
                return;
            }
            if (!dis_.Decode(code_, base_, at)) {
                out_.note = fmt::format("undecodable bytes at {:#x}", at);
                unfollowed_ = true;
                return;
            }
            const std::uint64_t next = dis_.insn().address + dis_.insn().size;
            if (!Step(next)) return;
            at = next;
        }
    }

    // Judges the decoded instruction; false when the path ends with it.
    bool Step(std::uint64_t next) {
        const cs_insn& insn = dis_.insn();
        if (insn.id == X86_INS_RET || insn.id == X86_INS_RETF) {
            const std::int64_t removed = dis_.Immediate();
            if (removed > 0) {
                out_.kind = ReturnScan::Kind::kCalleeCleans;
                out_.removedBytes = static_cast<std::uint32_t>(removed);
                out_.address = insn.address;
                done_ = true;
            } else if (!plain_) {
                out_.address = insn.address;
                plain_ = true;
            }
            return false;
        }
        if (dis_.InGroup(CS_GRP_JUMP)) {
            const std::uint64_t target = dis_.Target();
            if (target != 0) work_.push_back(target);
            if (insn.id != X86_INS_JMP) return true;
            if (target == 0) {
                out_.note = fmt::format("a path ends in an indirect jump at {:#x}", insn.address);
                unfollowed_ = true;
            }
            return false;
        }
        if (dis_.InGroup(CS_GRP_CALL)) {
            // A call that does not return (abort) is followed by padding or by the next function.
            return std::find(entries_.begin(), entries_.end(), next) == entries_.end() && !IsPadding(next);
        }
        return insn.id != X86_INS_INT3 && insn.id != X86_INS_HLT && insn.id != X86_INS_UD2;
    }

    // Whether the bytes after a call are the gap before the next function
    // (the call does not return) rather than more of this one. Unoptimised
    // code puts a nop after a call and goes on (nop; leave; ret N): a run of
    // no-ops ends the path only when a trap, another export or a function's
    // first push at an aligned address follows it.
    bool IsPadding(std::uint64_t at) {
        bool any = false;
        for (int k = 0; k < 16; ++k) {
            if (std::find(entries_.begin(), entries_.end(), at) != entries_.end()) return true;
            if (!dis_.Decode(code_, base_, at)) return true;
            const cs_insn& insn = dis_.insn();
            if (insn.id == X86_INS_INT3 || insn.id == X86_INS_UD2 || insn.id == X86_INS_HLT) return true;
            const bool filler = insn.id == X86_INS_NOP || (insn.id == X86_INS_XCHG && std::string_view(insn.op_str) == "ax, ax") ||
                                (insn.id == X86_INS_LEA && std::string_view(insn.op_str).rfind("esi, [esi", 0) == 0);
            if (!filler) return any && insn.id == X86_INS_PUSH && at % 16 == 0;
            any = true;
            at = insn.address + insn.size;
        }
        return true;
    }

    const std::vector<std::uint8_t>& code_;
    std::uint64_t base_;
    const std::vector<std::uint64_t>& entries_;
    Disassembler dis_;
    ReturnScan out_;
    std::vector<std::uint64_t> work_;
    std::set<std::uint64_t> visited_;
    bool plain_ = false;
    bool done_ = false;
    bool unfollowed_ = false;  // a path could not be followed to its end
    int steps_ = 0;
};

}  // namespace

ReturnScan ScanReturnsInCode(const std::vector<std::uint8_t>& code, std::uint64_t base, std::uint64_t address, int bits,
                             const std::vector<std::uint64_t>& entries) {
    return ReturnFollower(code, base, bits, entries).Run(address);
}

ReturnScan ScanReturns(const BinaryFile& file, std::uint64_t address) {
    const CodeSection* section = file.SectionAt(address);
    if (section == nullptr) {
        ReturnScan out;
        out.note = "address outside the code sections";
        return out;
    }
    std::vector<std::uint64_t> entries;
    for (const ExportedSymbol& e : file.exports) {
        if (e.address != address) entries.push_back(e.address);
    }
    return ScanReturnsInCode(section->bytes, section->address, address, file.bits, entries);
}

ArithmeticScan ScanArithmeticInCode(const std::vector<std::uint8_t>& code, std::uint64_t base, int bits) {
    ArithmeticScan out;
    Disassembler dis(bits);
    if (!dis.ok()) return out;
    std::uint64_t at = base;
    while (at < base + code.size()) {
        if (!dis.Decode(code, base, at)) {
            ++at;  // data or padding: resynchronise on the next byte
            continue;
        }
        const cs_insn& insn = dis.insn();
        if (IsX87Arithmetic(insn.id)) {
            if (out.x87 == 0) {
                out.x87Sample = fmt::format("{} {} at {:#x}", insn.mnemonic, insn.op_str, insn.address);
            }
            ++out.x87;
        } else if (IsSse2DoubleArithmetic(insn.id)) {
            ++out.sse2;
        }
        at = insn.address + insn.size;
    }
    return out;
}

namespace {

// Walks functions breadth first from the exports: every path of each
// (jumps followed, calls passed over and their direct targets queued one
// level deeper), each instruction counted once.
class ReachWalker {
public:
    ReachWalker(const BinaryFile& file, int depth) : file_(file), depth_(depth), dis_(file.bits) {}

    ReachableArithmetic Run() {
        ReachableArithmetic out;
        if (!dis_.ok()) return out;
        std::vector<Item> level;
        // cppcheck-suppress useStlAlgorithm ; a copy of two fields reads plainer than a transform
        for (const ExportedSymbol& e : file_.exports) level.push_back({e.address, e.name});
        for (int d = 0; d <= depth_ && !level.empty(); ++d) {
            std::vector<Item> next;
            for (const Item& f : level) Walk(f, d < depth_ ? &next : nullptr, out);
            level = std::move(next);
        }
        const ArithmeticScan all = ScanArithmetic(file_);
        out.x87Elsewhere = all.x87 - out.reached.x87;
        if (out.x87Elsewhere > 0) out.elsewhereSample = FirstOutside();
        return out;
    }

private:
    struct Item {
        std::uint64_t address;
        std::string from;  // the export it was reached from
    };

    void Walk(const Item& f, std::vector<Item>* calls, ReachableArithmetic& out) {
        std::vector<std::uint64_t> work{f.address};
        while (!work.empty() && steps_ < kStepLimit * 10) {
            std::uint64_t at = work.back();
            work.pop_back();
            while (seen_.insert(at).second && ++steps_ < kStepLimit * 10) {
                const CodeSection* section = file_.SectionAt(at);
                if (section == nullptr || !dis_.Decode(section->bytes, section->address, at)) break;
                Count(f, out);
                if (!Follow(f, work, calls)) break;
                at = dis_.insn().address + dis_.insn().size;
            }
        }
    }

    // The decoded instruction's arithmetic, if any.
    void Count(const Item& f, ReachableArithmetic& out) {
        const cs_insn& insn = dis_.insn();
        if (IsX87Arithmetic(insn.id)) {
            if (out.reached.x87 == 0) {
                out.reached.x87Sample = fmt::format("{} {} at {:#x}", insn.mnemonic, insn.op_str, insn.address);
                out.x87Where = f.from;
            }
            ++out.reached.x87;
        } else if (IsSse2DoubleArithmetic(insn.id)) {
            ++out.reached.sse2;
        }
    }

    // Queues the decoded instruction's jump and call targets; false when the
    // path ends with it.
    bool Follow(const Item& f, std::vector<std::uint64_t>& work, std::vector<Item>* calls) {
        const cs_insn& insn = dis_.insn();
        if (insn.id == X86_INS_RET || insn.id == X86_INS_RETF || insn.id == X86_INS_INT3 || insn.id == X86_INS_UD2 || insn.id == X86_INS_HLT) return false;
        if (dis_.InGroup(CS_GRP_JUMP)) {
            if (const std::uint64_t target = dis_.Target(); target != 0) work.push_back(target);
            return insn.id != X86_INS_JMP;
        }
        if (dis_.InGroup(CS_GRP_CALL)) {
            if (const std::uint64_t target = dis_.Target(); target != 0 && calls != nullptr) calls->push_back({target, f.from});
        }
        return true;
    }

    // The first x87 arithmetic instruction that no walk reached.
    std::string FirstOutside() {
        for (const CodeSection& c : file_.code) {
            std::uint64_t at = c.address;
            while (at < c.address + c.bytes.size()) {
                if (!dis_.Decode(c.bytes, c.address, at)) { ++at; continue; }
                const cs_insn& insn = dis_.insn();
                if (IsX87Arithmetic(insn.id) && !seen_.contains(insn.address)) return fmt::format("{} {} at {:#x}", insn.mnemonic, insn.op_str, insn.address);
                at = insn.address + insn.size;
            }
        }
        return {};
    }

    const BinaryFile& file_;
    int depth_;
    Disassembler dis_;
    std::set<std::uint64_t> seen_;
    int steps_ = 0;
};

}  // namespace

ReachableArithmetic ScanExportArithmetic(const BinaryFile& file, int depth) { return ReachWalker(file, depth).Run(); }

ArithmeticScan ScanArithmetic(const BinaryFile& file) {
    ArithmeticScan total;
    for (const CodeSection& c : file.code) {
        const ArithmeticScan s = ScanArithmeticInCode(c.bytes, c.address, file.bits);
        if (total.x87 == 0) total.x87Sample = s.x87Sample;
        total.x87 += s.x87;
        total.sse2 += s.sse2;
    }
    return total;
}

}  // namespace kvo::check
