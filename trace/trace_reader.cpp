/*
 * Turns the bytes of a trace back into call records. The constructor checks the header, and Next
 * then reads one record at a time: the arguments before the call, and what the library left in
 * them after it. Records must be read in order from the start, because numbers and times are steps
 * from the previous call and arrays may repeat values held in slots_. The small readers return
 * false at the first failure, and fault_ tells a record cut short by the end of the data from a
 * malformed one. The reader reports faults through its state, while LoadTraceFile, which fetches
 * the bytes from disk, throws.
 */
#include "trace_reader.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#  include <filesystem>
#else
#  include <cerrno>
#  include <memory>
#  include <system_error>
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace kvo::trace {

using gsi::ArgKind;

namespace {
// 12 bytes: the 8 of the magic, 2 of version, 1 of pointer size and 1 of flags. The clock rate
// after them has a variable length.
constexpr std::size_t kHeaderFixed = sizeof kMagic + 4;

std::string Hex(std::uint64_t v) {
    constexpr const char* kDigits = "0123456789abcdef";
    std::string text = "0x";
    for (int shift = 60; shift >= 0; shift -= 4) text += kDigits[(v >> shift) & 15];
    return text;
}

// Why a record's call-number step after the last number is refused, or null.
const char* NumberStepFault(std::uint64_t delta, std::uint64_t last) {
    if (delta == 0) return "a call number that does not increase";
    // Compares with the room left instead of adding, as the sum would wrap. With the last number
    // at 2^64 - 2, a step of 1 is accepted and a step of 2 refused.
    if (delta > ~std::uint64_t{0} - last) return "a call number past 2^64 - 1";
    return nullptr;
}
}

// The bytes are not copied, so they must outlive the reader. Each failed check sets error_ and
// returns, and Next then gives nothing but End.
TraceReader::TraceReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    // One byte more than the fixed part, for the shortest clock rate. Past this check bytes 0 to
    // 11 can be indexed directly.
    if (size_ < kHeaderFixed + 1) {
        error_ = "not a trace: " + std::to_string(size_) + " bytes, shorter than a trace header";
        return;
    }
    if (std::memcmp(data_, kMagic, sizeof kMagic) != 0) {
        error_ = "not a trace: the file does not start with KVOTRACE";
        return;
    }
    header_.version = static_cast<std::uint16_t>(data_[8] | (data_[9] << 8));
    header_.pointerSize = data_[10];
    // Checked before the fields that follow, since another version may lay them out differently.
    if (header_.version != kFormatVersion) {
        error_ = "trace format version " + std::to_string(header_.version) + ": this reader reads version " +
                 std::to_string(kFormatVersion);
        return;
    }
    if (header_.pointerSize != 4 && header_.pointerSize != 8) {
        error_ = "not a trace: the header's pointer size is " + std::to_string(header_.pointerSize) +
                 " (a trace is recorded by a 4- or 8-byte process)";
        return;
    }
    if (data_[11] != 0) {
        error_ = "not a trace: the header's flags are " + std::to_string(data_[11]) + ", and none are defined";
        return;
    }
    pos_ = kHeaderFixed;
    // Varint may already have set error_ to a "bad record" text; it is replaced here, as the fault
    // lies in the header.
    if (!Varint(header_.ticksPerSecond) || header_.ticksPerSecond == 0) {
        error_ = "not a trace: the header's clock rate is missing or 0";
        return;
    }
    if (size_ - pos_ < 8) {
        error_ = "not a trace: the header ends before the export table's fingerprint";
        return;
    }
    // Lowest byte first, so the bytes 01 02 followed by zeros read as 0x201.
    for (int i = 0; i < 8; ++i) header_.tableFingerprint |= static_cast<std::uint64_t>(data_[pos_++]) << (8 * i);
    if (header_.tableFingerprint != kTableFingerprint) {
        error_ = "the trace was recorded with another table of exports (fingerprint " +
                 Hex(header_.tableFingerprint) + ", this reader's " + Hex(kTableFingerprint) +
                 "): its records cannot be read";
        return;
    }
    // A trace with no records still has its header counted as whole.
    whole_ = pos_;
}

bool TraceReader::Need(std::size_t n) {
    // Compares with what is left instead of testing pos_ + n, which could wrap for a huge n.
    // Running short sets no error_: a trace that was cut off still has good records before the
    // cut.
    if (size_ - pos_ >= n) return true;
    if (fault_ == Fault::None) fault_ = Fault::Short;
    return false;
}

bool TraceReader::Bad(const std::string& why) {
    // Only the first fault counts, so a later one does not hide the cause. The result is false in
    // either case, which lets callers write return Bad(...).
    if (fault_ == Fault::None) {
        fault_ = Fault::Bad;
        error_ = "bad record at byte " + std::to_string(recordStart_) + ": " + why;
    }
    return false;
}

bool TraceReader::Byte(std::uint8_t& v) {
    if (!Need(1)) return false;
    v = data_[pos_++];
    return true;
}

bool TraceReader::Varint(std::uint64_t& v) {
    v = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
        std::uint8_t b = 0;
        if (!Byte(b)) return false;
        // The tenth byte is shifted by 63, so only its lowest bit fits in 64 bits; a larger value,
        // or a set continuation bit, is refused.
        if (i == kMaxVarintBytes - 1 && b > 1) return Bad("a number of more than 64 bits");
        // The bytes AC 02 give 0x2C, which is 44, plus 2 << 7, which is 256: 300.
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return true;
    }
    return Bad("a number of more than 10 bytes");
}

bool TraceReader::Int(int_T& v) {
    std::uint64_t z = 0;
    if (!Varint(z)) return false;
    // Checked before the cast, which would silently drop the upper bits. Undoing the zigzag turns
    // 3 into -2.
    if (z > 0xFFFFFFFFU) return Bad("an integer of more than 32 bits");
    v = UnZigZag(static_cast<std::uint32_t>(z));
    return true;
}

bool TraceReader::Double(real_T& v) {
    if (!Need(8)) return false;
    v = GetDouble(data_ + pos_);
    pos_ += 8;
    return true;
}

bool TraceReader::Count(std::uint64_t& n) {
    std::uint64_t h = 0;
    if (!Varint(h)) return false;
    n = h;  // 0 for a null pointer, else elements + 1
    return true;
}

bool TraceReader::Block(int slot, std::uint64_t n, std::vector<real_T>& into) {
    std::uint8_t mode = 0;
    if (!Byte(mode)) return false;
    Slot& s = slots_[slot];
    // A repeat stands for the last block of this slot, whichever export it came from: GSI_GetDX
    // can repeat the u of the GSI_GetY before it. The count comes from the current argument and
    // must match the stored size.
    if (mode == kBlockRepeat) {
        if (!s.known || s.values.size() != n) {
            return Bad(std::string("a repeat of the last '") + kSlots.names[slot] + "' values, which had another size");
        }
        into = s.values;
        return true;
    }
    if (mode != kBlockRaw) return Bad("a block mode other than 0 or 1");
    // Tested before resize, so a damaged count cannot ask for more memory than the data could
    // fill; dividing avoids an overflow in n * 8. With 20 bytes left two values fit, and n = 3
    // ends here. The Need call asks for one byte too many on purpose, to mark the record as short.
    if (n > (size_ - pos_) / 8) return Need(size_ - pos_ + 1);  // the values would run past the end
    into.resize(static_cast<std::size_t>(n));
    // The check above has made sure of the bytes, so Double's result is not needed.
    for (auto& v : into) Double(v);
    s.values = into;
    s.known = true;
    return true;
}

bool TraceReader::Text(std::size_t n, std::string& into) {
    if (n > kTextLimit) return Bad("a text of more than " + std::to_string(kTextLimit) + " bytes");
    if (!Need(n)) return false;
    into.assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return true;
}

bool TraceReader::Flag(bool& present) {
    std::uint8_t b = 0;
    if (!Byte(b)) return false;
    if (b > 1) return Bad("a pointer flag other than 0 or 1");
    present = b == 1;
    return true;
}

// A text the library is given: 0 for null, else its length + 1, then its bytes.
bool TraceReader::TextIn(ArgRecord& a) {
    std::uint64_t n = 0;
    if (!Count(n)) return false;
    a.present = n > 0;
    // Tested on the 64-bit value, before the cast to size_t could cut it on a 32-bit build.
    if (n > kTextLimit + 1) return Bad("a text of more than " + std::to_string(kTextLimit) + " bytes");
    // A count of 1 is an empty text: present, with no bytes after it, and a.text was cleared by
    // Before.
    return n <= 1 || Text(static_cast<std::size_t>(n - 1), a.text);
}

// An argument the host passed as the same array or integer as an earlier
// one: its index, then the earlier argument's values.
bool TraceReader::Alias(const CallRecord& call, int i, ArgRecord& a) {
    std::uint8_t k = 0;
    if (!Byte(k)) return false;
    const gsi::ExportInfo& entry = call.entry();
    // k >= i is tested first because arguments from i on have not been read for this call and may
    // hold the previous record's values. An alias must name the original and not another alias,
    // and equal element sizes keep an integer from standing for a real array.
    if (k >= i || !call.args[k].present || call.args[k].alias >= 0 ||
        gsi::ElementSize(entry.args[k].kind) != gsi::ElementSize(entry.args[i].kind)) {
        return Bad("an argument that names argument " + std::to_string(k) + " as its own, which it cannot be");
    }
    a.present = true;
    a.alias = k;
    a.in = call.args[k].in;
    a.before = call.args[k].before;
    return true;
}

// A real array: 0 null, 1 an alias, else its extent + 2 and its block.
bool TraceReader::RealsBefore(const CallRecord& call, int i, ArgRecord& a) {
    std::uint64_t n = 0;
    if (!Count(n)) return false;
    if (n == 1) return Alias(call, i, a);
    a.present = n > 0;
    // 0 is null and 2 an array of no elements; neither has a block. A value of 5 is an array of 3.
    return n <= 2 || Block(SlotOf(call.id, i), n - 2, a.in);
}

// An integer the library writes: 0 null, 1 present and its value, 2 an alias.
bool TraceReader::IntBefore(const CallRecord& call, int i, ArgRecord& a) {
    std::uint8_t b = 0;
    if (!Byte(b)) return false;
    if (b == 2) return Alias(call, i, a);
    if (b > 2) return Bad("a pointer flag other than 0, 1 or 2");
    a.present = b == 1;
    return !a.present || Int(a.before);
}

bool TraceReader::Before(CallRecord& call) {
    const gsi::ExportInfo& entry = call.entry();
    for (int i = 0; i < entry.argCount; ++i) {
        // The caller reuses one record for the whole trace, so what the last call left is cleared
        // just before the argument is read.
        ArgRecord& a = call.args[i];
        a.present = false;
        a.written = false;
        a.alias = -1;
        a.in.clear();
        a.out.clear();
        a.text.clear();
        if (!ArgBefore(call, i, a)) return false;
    }
    return true;
}

bool TraceReader::ArgBefore(const CallRecord& call, int i, ArgRecord& a) {
    const gsi::ExportId id = call.id;
    std::uint8_t b = 0;
    switch (gsi::ExportOf(id).args[i].kind) {
            case ArgKind::Real:
                // A single real is stored as a block of one value, so it can repeat its slot too.
                // a.in serves only as scratch space and is cleared again, so that the argument
                // does not look like an array.
                if (!Block(SlotOf(id, i), 1, a.in)) return false;
                a.real = a.in[0];
                a.in.clear();
                break;
            case ArgKind::IgnoredReal:
                if (!Double(a.real)) return false;
                break;
            case ArgKind::Int: case ArgKind::IgnoredInt:
                if (!Int(a.integer)) return false;
                break;
            case ArgKind::Char:
                if (!Byte(b)) return false;
                a.integer = b;
                break;
            // Pure outputs are read here as well: their contents before the call fix the extent
            // that After relies on.
            case ArgKind::RealsIn: case ArgKind::RealsInOut: case ArgKind::RealsOut: return RealsBefore(call, i, a);
            case ArgKind::IntOut: case ArgKind::Status: return IntBefore(call, i, a);
            case ArgKind::TextIn:
                if (!TextIn(a)) return false;
                break;
            case ArgKind::TextOut:
                if (!Flag(a.present)) return false;
                break;
    }
    return true;
}

bool TraceReader::After(CallRecord& call) {
    const gsi::ExportInfo& entry = call.entry();
    for (int i = 0; i < entry.argCount; ++i) {
        ArgRecord& a = call.args[i];
        // After depends on Before having filled the same record: a null argument has no bytes
        // here.
        if (!a.present) continue;
        std::uint64_t n = 0;
        switch (entry.args[i].kind) {
            case ArgKind::RealsInOut: case ArgKind::RealsOut:
                // The extent is not stored again but taken from a.in, and an empty array has no
                // block. An array the library left unchanged can be a one-byte repeat of the block
                // Before has just read.
                if (!a.in.empty() && !Block(SlotOf(call.id, i), a.in.size(), a.out)) return false;
                break;
            case ArgKind::IntOut: case ArgKind::Status:
                if (!Int(a.after)) return false;
                break;
            case ArgKind::TextOut:
                if (!Varint(n)) return false;
                if (n > kTextLimit + 1) return Bad("a text of more than " + std::to_string(kTextLimit) + " bytes");
                // 0 means the library wrote nothing, 1 that it wrote an empty text, and a larger n
                // a text of n - 1 bytes.
                a.written = n > 0;
                if (n > 1 && !Text(static_cast<std::size_t>(n - 1), a.text)) return false;
                break;
            default: break;
        }
    }
    return true;
}

TraceReader::Item TraceReader::Next(CallRecord& call, std::string& note) {
    // End covers a clean end, a cut and a bad record alike; the caller tells them apart through
    // ok(), truncated() or EndNote. Once reached, End is returned on every later call.
    if (!ok() || done_) return Item::End;
    if (pos_ == size_) {
        done_ = true;
        return Item::End;
    }
    recordStart_ = pos_;
    std::uint8_t tag = 0;
    // At least one byte is left here, so this read cannot fail.
    Byte(tag);
    if (tag == kNoteTag) {
        std::uint64_t n = 0;
        if (Varint(n)) {
            if (n > kNoteLimit) {
                Bad("a note of more than " + std::to_string(kNoteLimit) + " bytes");
            } else if (Need(static_cast<std::size_t>(n))) {
                note.assign(data_ + pos_, data_ + pos_ + n);
                pos_ += static_cast<std::size_t>(n);
                whole_ = pos_;
                return Item::Note;
            }
        }
    } else if (tag >= gsi::kExportCount) {
        Bad("unknown record tag " + std::to_string(tag));
    } else {
        call.id = static_cast<gsi::ExportId>(tag);
        std::uint64_t delta = 0;
        std::uint64_t startDelta = 0;
        std::uint64_t duration = 0;
        const auto numberOk = [&] {
            const char* fault = NumberStepFault(delta, lastNumber_);
            return fault == nullptr || Bad(fault);
        };
        // The && chain follows the order of the fields in the file and stops at the first failure.
        // The number is checked before the arguments are read.
        if (Varint(delta) && numberOk() && Varint(startDelta) && Before(call)) {
            call.number = lastNumber_ + delta;
            // The start is counted from the end of the previous call. After an end at 1000, a step
            // of 50 and a duration of 7 give a start of 1050 and an end of 1057.
            call.start = lastEnd_ + startDelta;
            // A finished record has at least one byte of duration after its arguments, so the end
            // of the data here means that the call did not finish. lastNumber_ and whole_ stay at
            // the last whole call.
            if (pos_ == size_) {
                // The arguments are whole and nothing follows: the host called, and the library never returned.
                truncated_ = true;
                done_ = true;
                call.end = call.start;
                return Item::Unfinished;
            }
            if (Varint(duration) && After(call)) {
                call.end = call.start + duration;
                // The running state moves on only once the whole record has been read, so the
                // totals and EndNote describe complete calls.
                lastNumber_ = call.number;
                lastEnd_ = call.end;
                whole_ = pos_;
                ++calls_;
                return Item::Call;
            }
        }
    }
    // Any failure ends the reading: where the next record begins is then unknown, and the slots
    // may hold values from half a record.
    done_ = true;
    if (fault_ == Fault::Short) truncated_ = true;
    return Item::End;
}

std::string TraceReader::EndNote() const {
    // An error takes precedence over a cut, and an empty text means that the trace ended cleanly.
    if (!error_.empty()) return error_;
    if (!truncated_) return {};
    const std::string last = calls_ == 0 ? std::string("no whole call")
                                         : "read to the end of call " + std::to_string(lastNumber_) + ", its last whole call";
    return "the trace ends inside the record at byte " + std::to_string(recordStart_) + " (of " +
           std::to_string(size_) + "): " + last;
}

TraceSummary ReadTrace(const std::uint8_t* data, std::size_t size) {
    TraceSummary summary;
    TraceReader reader(data, size);
    CallRecord call;
    std::string note;
    for (;;) {
        const TraceReader::Item item = reader.Next(call, note);
        // An unfinished call does not stop the loop; the next call of Next returns End. It is not
        // among the counted calls but shows as truncated.
        if (item == TraceReader::Item::End) break;
        if (item == TraceReader::Item::Note) ++summary.notes;
    }
    summary.ok = reader.ok();
    summary.error = reader.error();
    summary.truncated = reader.truncated();
    summary.calls = reader.calls();
    summary.wholeBytes = reader.wholeBytes();
    return summary;
}

#if defined(_WIN32)
std::vector<std::uint8_t> LoadTraceFile(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec) throw TraceError("cannot read trace " + path + ": " + ec.message());
    if (std::filesystem::is_directory(st)) throw TraceError("cannot read trace " + path + ": it is a directory");
    if (!std::filesystem::is_regular_file(st)) throw TraceError("cannot read trace " + path + ": not a regular file");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxTraceFileBytes) {
        throw TraceError("cannot read trace " + path + ": larger than " + std::to_string(kMaxTraceFileBytes) + " bytes");
    }
    // Binary mode matters on Windows: text mode would change line-ending bytes and take 0x1A for
    // the end of the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TraceError("cannot read trace " + path);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw TraceError("cannot read trace " + path);
    return bytes;
}
#else
std::vector<std::uint8_t> LoadTraceFile(const std::string& path) {
    const auto fail = [&path](const std::string& why) { return TraceError("cannot read trace " + path + ": " + why); };
    // Reads errno at the time it is called, so it must be used right after the call that failed.
    const auto reason = [] { return std::generic_category().message(errno); };
    // Not blocking: a FIFO with no writer would hold the open for ever.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg): open's mode is a vararg
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw fail(reason());
    // Closes the descriptor on return and on every throw below. It holds the address of fd, which
    // is declared earlier and so outlives it.
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* open) { close(*open); });
    struct stat st {};
    // Asks about the open descriptor and not the path, so the file checked is the one read, even
    // if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) throw fail(reason());
    // A device, a FIFO or a directory is no trace; /dev/zero would be read without end.
    if (S_ISDIR(st.st_mode)) throw fail("it is a directory");
    if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxTraceFileBytes) {
        throw fail("larger than " + std::to_string(kMaxTraceFileBytes) + " bytes");
    }
    // One byte more than the size: a file that grows meanwhile is read to the limit, never without end.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        // read may be interrupted by a signal before it has any data, or return less than was
        // asked for; the loop carries on in both cases.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail(reason());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Drops the spare byte, and more if the file shrank after its size was taken.
    bytes.resize(got);
    return bytes;
}
#endif

}  // namespace kvo::trace
