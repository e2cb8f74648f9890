// Fuzzes the bridge's codec (bridge/codec.h) from both sides of the shared
// region.
//
// Server side: a request whose argument fields (offsets, byte counts, values)
// are whatever the input says, as a broken or hostile client could leave
// them. DecodeRequest either refuses it or hands the library pointers whose
// spans lie inside the arena.
//
// Client side: a call of the host encoded into the region, answered by a
// server that writes what the input says into the arena (the library's
// results; text results up to the host's buffer, with or without their zero)
// and ends with EncodeReply. DecodeReply either refuses the reply or
// writes back into the host's buffers (each a heap block of exactly its span,
// so that the address sanitizer sees any byte beyond) nothing beyond them.
//
// Fast form: both sides of a call in the request's and the reply's own line,
// for sizes the input says (the plans both sides work out alike). The
// server must see the host's values and bytes exactly, whichever way the
// export's pieces are walked (by its plan, or by its shape known to the
// compiler: both must give the same line); the host must get back exactly
// what the library wrote, in its blocks and no byte beyond them. A call
// whose host arrays overlap or are null must not take the fast form.
//
// Input: one byte selects the side. Server side: the export byte, then per
// argument 8 bytes of value, 4 of offset and 4 of byte count. Client side:
// the export byte, the by-value arguments (8 bytes each), then per written
// argument the bytes the server writes. Fast form: five size bytes, the
// export byte, an aliasing byte, the by-value arguments and the host's bytes,
// then the bytes the library writes.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "gsi_calls.h"
#include "wire.h"

namespace {

using kvo::bridge::IsRealValue;
using kvo::gsi::ArgKind;

[[noreturn]] void CodecFail(const std::string& what) {
    (void)std::fputs(("bridge codec: " + what + "\n").c_str(), stderr);
    std::abort();
}

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t Word(int n) {
        std::uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = v << 8U | Byte();
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The region, as large as the real one, on the heap: a read or write beyond
// it is a sanitizer report.
kvo::bridge::Region& TheRegion() {
    static const std::unique_ptr<unsigned char[]> bytes(new unsigned char[kvo::bridge::kRegionBytes]());
    return *reinterpret_cast<kvo::bridge::Region*>(bytes.get());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// The library's sizes once started, as the bridge's server reports them.
constexpr kvo::gsi::Sizes kSizes{4, 1, 1, 1, 2};
constexpr std::size_t kHostTextBytes = 32;

void ServerSide(Bytes& in, kvo::bridge::Region& region) {
    const kvo::gsi::ExportInfo& entry = kvo::gsi::kExports[in.Byte() % kvo::gsi::kExportCount];
    for (int i = 0; i < entry.argCount; ++i) {
        region.args[i].value = in.Word(8);
        region.args[i].offset = static_cast<std::uint32_t>(in.Word(4));
        region.args[i].bytes = static_cast<std::uint32_t>(in.Word(4));
    }
    kvo::gsi::ArgValue values[kvo::gsi::kMaxArgs] = {};
    if (!kvo::bridge::DecodeRequest(region, entry, values)) return;
    const unsigned char* arena = kvo::bridge::Arena(&region);
    for (int i = 0; i < entry.argCount; ++i) {
        if (values[i].pointer == nullptr) continue;
        const auto* p = static_cast<const unsigned char*>(values[i].pointer);
        const std::uint32_t bytes = region.args[i].bytes;
        if (p < arena || p > arena + kvo::bridge::kArenaBytes ||
            bytes > static_cast<std::size_t>(arena + kvo::bridge::kArenaBytes - p)) {
            CodecFail(std::string(entry.name) + ": a request's argument points outside the arena");
        }
    }
}

// The host's blocks of the call being encoded, with their sizes: what the
// host's call makes readable.
struct HostBlock {
    const unsigned char* start;
    std::size_t bytes;
};
std::vector<HostBlock>& HostBlocks() {
    static std::vector<HostBlock> blocks;
    return blocks;
}

// The encoder's copy of host memory, as the client's own: bytes inside a
// block of the host's are copied, any other byte reads as zero (the client
// reads the host's memory without faulting). A count beyond the library's
// sizes (GSI_SetParameters) thus reads past the host's block only as zeros.
void HostCopy(void* to, const void* from, std::size_t bytes) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    std::memset(out, 0, bytes);
    for (const HostBlock& b : HostBlocks()) {
        const unsigned char* end = b.start + b.bytes;
        if (in >= end || in + bytes <= b.start) continue;
        const unsigned char* first = in > b.start ? in : b.start;
        const unsigned char* last = in + bytes < end ? in + bytes : end;
        std::memcpy(out + (first - in), first, static_cast<std::size_t>(last - first));
    }
}

// The host's side of a call: by-value arguments from the input, every
// pointer argument a heap block of exactly its span.
void MakeHostCall(Bytes& in, const kvo::gsi::ExportInfo& entry, kvo::gsi::ArgValue* values,
                  std::vector<std::unique_ptr<unsigned char[]>>& blocks, const kvo::gsi::HeldMatrices& held) {
    for (int i = 0; i < entry.argCount; ++i) {
        if (kvo::gsi::IsPointer(entry.args[i].kind)) continue;
        const std::uint64_t raw = in.Word(8);
        values[i].integer = static_cast<int_T>(static_cast<std::uint32_t>(raw));
        std::memcpy(&values[i].real, &raw, sizeof raw);
    }
    for (int i = 0; i < entry.argCount; ++i) {
        const ArgKind kind = entry.args[i].kind;
        if (!kvo::gsi::IsPointer(kind)) continue;
        std::size_t bytes = 0;
        if (kind == ArgKind::TextIn) {
            bytes = 8;  // "restart" and its zero
        } else if (kind == ArgKind::TextOut) {
            bytes = kHostTextBytes;
        } else {
            bytes = kvo::gsi::ElementCount(entry, i, values, kSizes, held) * kvo::gsi::ElementSize(kind);
        }
        blocks.emplace_back(new unsigned char[bytes == 0 ? 1 : bytes]());
        HostBlocks().push_back({blocks.back().get(), bytes});
        if (kind == ArgKind::TextIn) std::memcpy(blocks.back().get(), "restart", 8);
        values[i].pointer = bytes == 0 ? nullptr : blocks.back().get();
    }
}

// The server: the library writes into the spans it may write (texts up to
// the host's buffer, with or without a zero: a longer text would overrun the
// host's buffer in-process too), then the reply is encoded.
void ServerAnswers(Bytes& in, kvo::bridge::Region& region, const kvo::gsi::ExportInfo& entry) {
    unsigned char* arena = kvo::bridge::Arena(&region);
    for (int i = 0; i < entry.argCount; ++i) {
        const kvo::bridge::WireArg& w = region.args[i];
        if (w.offset == kvo::bridge::kNull || !kvo::gsi::IsWritten(entry.args[i].kind)) continue;
        std::uint32_t n = w.bytes;
        if (entry.args[i].kind == ArgKind::TextOut) {
            std::memset(arena + w.offset, kvo::bridge::kTextFill, w.bytes);
            n = static_cast<std::uint32_t>(in.Byte() % (kHostTextBytes + 1));
        }
        for (std::uint32_t k = 0; k < n; ++k) arena[w.offset + k] = in.Byte();
    }
    region.callFault = 0;
    kvo::bridge::EncodeReply(region, entry);
}

void ClientSide(Bytes& in, kvo::bridge::Region& region) {
    const kvo::gsi::ExportInfo& entry = kvo::gsi::kExports[in.Byte() % kvo::gsi::kExportCount];
    kvo::gsi::ArgValue values[kvo::gsi::kMaxArgs] = {};
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    kvo::gsi::HeldMatrices held;
    // A computing GSI_GetPartials call, so that every matrix has its extent.
    if (entry.id == kvo::gsi::ExportId::GSI_GetPartials) held.After(kSizes, 'A', 1, 0);
    HostBlocks().clear();
    MakeHostCall(in, entry, values, blocks, held);
    if (!kvo::bridge::EncodeRequest(region, entry, values, kSizes, held, HostCopy)) CodecFail("a host call does not fit");
    ServerAnswers(in, region, entry);
    // Refused (a text without its zero), or written back within the host's
    // blocks: anything beyond them is a sanitizer report.
    if (!kvo::bridge::DecodeReply(region, entry, values)) return;
    for (int i = 0; i < entry.argCount; ++i) {
        if (entry.args[i].kind != ArgKind::TextOut || values[i].pointer == nullptr) continue;
        if (region.args[i].bytes > kHostTextBytes) CodecFail("a text result longer than the library wrote");
    }
}


// A fast-form host call: by-value arguments from the input, every pointer
// argument a heap block of exactly its span holding the input's bytes.
struct FastCall {
    kvo::gsi::ArgValue values[kvo::gsi::kMaxArgs] = {};
    std::size_t spans[kvo::gsi::kMaxArgs] = {};
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    int pointers = 0;
};

void MakeFastCall(Bytes& in, const kvo::gsi::ExportInfo& entry, const kvo::gsi::Sizes& sizes, FastCall& call) {
    for (int i = 0; i < entry.argCount; ++i) {
        const ArgKind kind = entry.args[i].kind;
        if (!kvo::gsi::IsPointer(kind)) {
            const std::uint64_t raw = in.Word(8);
            call.values[i].integer = static_cast<int_T>(static_cast<std::uint32_t>(raw));
            std::memcpy(&call.values[i].real, &raw, sizeof raw);
            continue;
        }
        ++call.pointers;
        call.spans[i] = kvo::gsi::ElementCount(entry, i, call.values, sizes, kvo::gsi::HeldMatrices{}) * kvo::gsi::ElementSize(kind);
        call.blocks.emplace_back(new unsigned char[call.spans[i] == 0 ? 1 : call.spans[i]]);
        for (std::size_t k = 0; k < call.spans[i]; ++k) call.blocks.back()[k] = in.Byte();
        call.values[i].pointer = call.blocks.back().get();
    }
}

// The aliasing byte: with its top bit, its low bits pick a pointer argument
// made null (bit 6) or the same as the pointer argument before it. True when
// it changed one: such a call must take the general form.
bool Alias(std::uint8_t alias, const kvo::gsi::ExportInfo& entry, FastCall& call) {
    if ((alias & 0x80U) == 0 || call.pointers == 0) return false;
    const int pick = (alias & 0x7f) % call.pointers;
    int before = -1;
    for (int i = 0, seen = 0; i < entry.argCount; ++i) {
        if (!kvo::gsi::IsPointer(entry.args[i].kind)) continue;
        if (seen++ == pick) {
            call.values[i].pointer = (alias & 0x40U) != 0 || before < 0 ? nullptr : call.values[before].pointer;
            return true;
        }
        before = i;
    }
    return false;
}

// The server received the host's values and bytes exactly.
void CheckReceived(const kvo::gsi::ExportInfo& entry, const FastCall& call, const kvo::gsi::ArgValue* got) {
    for (int i = 0; i < entry.argCount; ++i) {
        const ArgKind kind = entry.args[i].kind;
        bool same = true;
        if (!kvo::gsi::IsPointer(kind)) {
            same = IsRealValue(kind) ? std::bit_cast<std::uint64_t>(got[i].real) == std::bit_cast<std::uint64_t>(call.values[i].real)
                                     : got[i].integer == call.values[i].integer;
        } else {
            same = std::memcmp(got[i].pointer, call.values[i].pointer, call.spans[i]) == 0;
        }
        if (!same) CodecFail(std::string(entry.name) + ": the server received another " + entry.args[i].name);
    }
}

// The fast form from the host's call to the host's results, checked on the way.
void FastSide(Bytes& in) {
    const kvo::gsi::Sizes sizes{in.Byte() % 9, in.Byte() % 9, in.Byte() % 9, in.Byte() % 9, in.Byte() % 9};
    kvo::bridge::SizeMirror client;
    kvo::bridge::SizeMirror server;
    client.SetAll(sizes);
    server.SetAll(sizes);
    const kvo::gsi::ExportInfo& entry = kvo::gsi::kExports[in.Byte() % kvo::gsi::kExportCount];
    kvo::bridge::FastPlan& plan = client.Plan(entry.id);
    if (!plan.fast) return;
    const std::uint8_t alias = in.Byte();
    FastCall call;
    MakeFastCall(in, entry, sizes, call);
    const bool odd = Alias(alias, entry, call);
    unsigned char request[kvo::bridge::kPayloadBytes] = {};
    unsigned char planned[kvo::bridge::kPayloadBytes] = {};
    kvo::bridge::FastPlan copy = plan;
    const bool fast = kvo::bridge::EncodeFast(entry.id, request, plan, call.values);
    const bool walked = kvo::bridge::EncodeFastAs(kvo::bridge::PlannedShape{copy}, planned, copy, call.values);
    if (fast != walked || (fast && std::memcmp(request, planned, sizeof request) != 0)) {
        CodecFail(std::string(entry.name) + ": the shaped and the planned fast form differ");
    }
    if (fast == odd) CodecFail(std::string(entry.name) + (odd ? ": a call with a null or a shared array took the fast form" : ": a plain call did not take the fast form"));
    if (!fast) return;
    alignas(16) unsigned char local[kvo::bridge::kFastLocalBytes];
    kvo::gsi::ArgValue got[kvo::gsi::kMaxArgs];
    const kvo::bridge::FastPlan& served = server.Plan(entry.id);
    kvo::bridge::DecodeFast(entry.id, request, served, got, local);
    CheckReceived(entry, call, got);
    // The library writes what the input says; the host gets exactly that.
    std::vector<unsigned char> written[kvo::gsi::kMaxArgs];
    for (int i = 0; i < entry.argCount; ++i) {
        if (!kvo::gsi::IsWritten(entry.args[i].kind)) continue;
        auto* p = static_cast<unsigned char*>(got[i].pointer);
        for (std::size_t k = 0; k < call.spans[i]; ++k) p[k] = in.Byte();
        written[i].assign(p, p + call.spans[i]);
    }
    unsigned char reply[kvo::bridge::kPayloadBytes] = {};
    kvo::bridge::EncodeFastReply(entry.id, reply, served, local);
    kvo::bridge::DecodeFastReply(entry.id, reply, plan, call.values);
    for (int i = 0; i < entry.argCount; ++i) {
        if (!written[i].empty() && std::memcmp(call.values[i].pointer, written[i].data(), call.spans[i]) != 0) {
            CodecFail(std::string(entry.name) + ": the host got other results in " + entry.args[i].name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    kvo::bridge::Region& region = TheRegion();
    switch (in.Byte() % 3) {
        case 0: ClientSide(in, region); break;
        case 1: ServerSide(in, region); break;
        default: FastSide(in); break;
    }
    return 0;
}
