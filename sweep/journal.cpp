/*
 * Keeps the finished runs of a sweep in append-only journals inside a work folder, so that a sweep
 * that was killed can go on from the whole records it left. WorkFolder::Open makes the folder or
 * checks an existing one against the study, and derives the fingerprint that every journal header
 * must carry. A JournalWriter first scans its file and cuts a torn tail, then appends one
 * checksummed record per run. Readers go through ScanJournal, which hands out each record with its
 * place, and ReadRecord later fetches a single record by that place. A cut write at the end is
 * forgiven, while damage elsewhere throws, so no whole record is dropped silently.
 */
#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quantities.h"

namespace kvo::sweep {
namespace {

constexpr std::uint32_t kMagic = 0x4b565231;         // "KVR1"
constexpr std::uint32_t kJournalMagic = 0x4b564a31;  // "KVJ1"
constexpr std::size_t kFrame = 8;                    // magic and payload size before, checksum after
constexpr std::size_t kHeader = 24;                  // magic, zero, study fingerprint, chunk
// Append holds the whole encoded record to this limit and Head::Begins holds the payload length to
// it. What Append lets through therefore passes the check when it is scanned, and a record's size
// still fits the 32 bits of RecordPlace.
constexpr std::uint32_t kMaxRecord = 0x7fffffff;

// Each byte is xored in and then multiplied through, so the order of the bytes counts as well as
// their values. The result is stored in records and in journal headers: a change here makes every
// existing work folder unreadable.
std::uint64_t Checksum(const char* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Writes the value's bytes as they lie in memory, so the type of the argument decides the width in
// the file. Callers cast sizes to a fixed type for that reason, and Reader::Get must be given the
// same type.
template <typename T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Takes fields off a byte range in order, and refuses one that would run past the end without
// moving on. at_ never exceeds size_, so the unsigned size_ - at_ cannot wrap.
class Reader {
public:
    Reader(const char* data, std::size_t size) : data_(data), size_(size) {}
    template <typename T>
    bool Get(T& value) {
        if (size_ - at_ < sizeof value) return false;
        std::memcpy(&value, data_ + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    bool Doubles(std::vector<double>& out, std::uint64_t count) {
        // Divides the bytes left instead of multiplying count, which a damaged record could make
        // large enough to overflow. With 20 bytes left, 20 / 8 = 2, so a count of 3 is refused
        // before anything is allocated.
        if ((size_ - at_) / sizeof(double) < count) return false;
        out.resize(count);
        // An empty vector's data() may be null, which memcpy must not get even for 0 bytes.
        if (count > 0) std::memcpy(out.data(), data_ + at_, count * sizeof(double));
        at_ += count * sizeof(double);
        return true;
    }
    bool Text(std::string& out, std::uint32_t length) {
        if (size_ - at_ < length) return false;
        out.assign(data_ + at_, length);
        at_ += length;
        return true;
    }
    bool AtEnd() const { return at_ == size_; }

private:
    const char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The text comes from errno, so call it directly after the system call that failed, before
// anything else can change errno.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw OutputError(what + " " + path + ": " + std::strerror(errno));
}

// Opens a file of the work folder, which must be a regular file: a FIFO or
// a device put in its place would hold the sweep (or feed it without end).
int OpenRegular(const std::string& path, int flags) {
    // O_NONBLOCK lets the open of a FIFO return at once so that fstat can judge it; O_NOFOLLOW
    // refuses a symbolic link as the last part of the path. Once the file is known to be regular,
    // the fcntl below drops O_NONBLOCK again and keeps O_APPEND if it was asked for.
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot open", path);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        throw OutputError(path + " is in the way: not a regular file (remove the work folder)");
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the system's interface for it
    fcntl(fd, F_SETFL, flags & O_APPEND);
    return fd;
}

// A descriptor closed at the end of its scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::uint64_t SizeOf(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Reads exactly size bytes or returns false, be it for an error or because the file ends first.
// Short reads are continued and interrupted ones repeated; pread leaves the descriptor's own
// position alone.
bool ReadAt(int fd, char* into, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// write may take fewer bytes than it was given: of 100 bytes it may take 60, and the loop then
// offers the other 40. When it throws, the part already taken stays in the file.
void WriteAll(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("cannot write", path);
        done += static_cast<std::size_t>(n);
    }
}

// The text goes to a neighbour in the same folder and is renamed over the path, so a reader finds
// the old content or the new, never a half-written file. O_EXCL makes the open fail if the
// temporary name exists again after the unlink. The inner scope closes the file before the rename.
void WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());  // whatever a killed writer left, made anew
    {
        const Descriptor out(OpenRegular(temporary, O_WRONLY | O_CREAT | O_EXCL));
        WriteAll(out.get(), text, temporary);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) Fail("cannot rename into", path);
}

// A file of the work folder, at most `limit` bytes of it.
std::string ReadFile(const std::string& path, std::uint64_t limit = std::uint64_t{1} << 26) {
    const Descriptor in(OpenRegular(path, O_RDONLY));
    const std::uint64_t size = SizeOf(in.get());
    // Checked before the string is allocated, so an oversized file costs no memory.
    if (size > limit) throw OutputError(path + " does not belong to this study, or is damaged: remove the work folder");
    std::string text(size, '\0');
    if (!ReadAt(in.get(), text.data(), text.size(), 0)) Fail("cannot read", path);
    return text;
}

// The fewest runs to a chunk that keep a study within kMaxChunks chunks.
std::uint64_t MinChunkRuns(std::uint64_t runs) { return (runs + kMaxChunks - 1) / kMaxChunks; }

// Chunk 7 gives "chunk-00000007-". ChunksWithJournals finds the number by its position, so the
// eight digits and both dashes must stay where they are.
std::string ChunkPrefix(std::uint64_t chunk) { return fmt::format("chunk-{:08d}-", chunk); }

}  // namespace

// The payload is built first because its length goes before it and its checksum after it. Message,
// quantities and values each follow their own count. DecodeRecord reads the same fields in the
// same order and widths, so the two must change together.
std::string EncodeRecord(const RunRecord& r) {
    std::string payload;
    Put(payload, r.run);
    Put(payload, r.exitCode);
    Put(payload, static_cast<std::uint32_t>(r.message.size()));
    payload += r.message;
    Put(payload, static_cast<std::uint32_t>(r.quantities.size()));
    payload.append(reinterpret_cast<const char*>(r.quantities.data()), r.quantities.size() * sizeof(double));
    Put(payload, static_cast<std::int32_t>(r.series.numInputs));
    Put(payload, static_cast<std::int32_t>(r.series.numStates));
    Put(payload, static_cast<std::int32_t>(r.series.numOutputs));
    Put(payload, static_cast<std::uint64_t>(r.series.values.size()));
    payload.append(reinterpret_cast<const char*>(r.series.values.data()), r.series.values.size() * sizeof(double));
    std::string out;
    out.reserve(payload.size() + kFrame + 8);
    Put(out, kMagic);
    Put(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    Put(out, Checksum(payload.data(), payload.size()));
    return out;
}

// Accepts only a buffer that is exactly one record. On false, r may already be partly filled and
// must not be used.
bool DecodeRecord(const char* data, std::size_t size, RunRecord& r) {
    Reader frame(data, size);
    std::uint32_t magic = 0, length = 0;
    // The exact match of size also guarantees that the checksum read below lies inside the buffer.
    if (!frame.Get(magic) || magic != kMagic || !frame.Get(length) || size != kFrame + length + 8) return false;
    std::uint64_t sum = 0;
    std::memcpy(&sum, data + kFrame + length, sizeof sum);
    if (sum != Checksum(data + kFrame, length)) return false;
    // This reader sees the payload alone, so no count inside it can reach into the checksum. The
    // && chain keeps the reads in the order of the file, and AtEnd refuses a payload with bytes
    // left over.
    Reader in(data + kFrame, length);
    std::uint32_t messageSize = 0, count = 0;
    std::int32_t nu = 0, nx = 0, ny = 0;
    std::uint64_t values = 0;
    if (!in.Get(r.run) || !in.Get(r.exitCode) || !in.Get(messageSize) || !in.Text(r.message, messageSize) ||
        !in.Get(count) || !in.Doubles(r.quantities, count) || !in.Get(nu) || !in.Get(nx) || !in.Get(ny) ||
        !in.Get(values) || !in.Doubles(r.series.values, values) || !in.AtEnd()) {
        return false;
    }
    const auto column = [](std::int32_t n) { return n >= 0 && n <= kMaxRecordColumns; };
    // The counts are bounded before Columns() uses them below.
    if (!column(nu) || !column(nx) || !column(ny)) return false;
    r.series.numInputs = nu;
    r.series.numStates = nx;
    r.series.numOutputs = ny;
    // The values must make whole rows: with 5 columns, 10 values pass and 12 do not. A record
    // without a series has 0 values and passes.
    return r.series.values.size() % static_cast<std::size_t>(r.series.Columns()) == 0;
}

namespace {

// ScanJournal compares these bytes as a whole with the start of the file, so a field added or
// widened here needs kHeader changed with it.
std::string EncodeHeader(const JournalOwner& owner) {
    std::string out;
    Put(out, kJournalMagic);
    Put(out, std::uint32_t{0});
    Put(out, owner.study);
    Put(out, owner.chunk);
    return out;
}

// The magic and the length that begin a record, where the file holds them.
struct Head {
    std::uint32_t magic = 0;
    std::uint32_t length = 0;
    bool Begins() const { return magic == kMagic && length <= kMaxRecord; }
    // Bytes of the whole record in the file: a length of 100 gives 8 + 100 + 8 = 116. The sum is
    // made in 64 bits so that no 32-bit length can wrap it.
    std::uint64_t Size() const { return kFrame + std::uint64_t{length} + 8; }
};

// False when fewer than 8 bytes are left or the read fails. at must not be beyond size, since the
// subtraction is unsigned.
bool ReadHead(int fd, std::uint64_t at, std::uint64_t size, Head& head) {
    std::uint32_t raw[2] = {0, 0};
    if (size - at < sizeof raw || !ReadAt(fd, reinterpret_cast<char*>(raw), sizeof raw, at)) return false;
    head = Head{raw[0], raw[1]};
    return true;
}

// A whole record at `at`: its frame within the file, its checksum right.
bool WholeRecordAt(int fd, std::uint64_t at, std::uint64_t size) {
    Head head;
    // The length is held against the rest of the file before the buffer is allocated, as bytes
    // that merely look like a magic may be followed by any number.
    if (!ReadHead(fd, at, size, head) || !head.Begins() || head.Size() > size - at) return false;
    std::string bytes(head.Size(), '\0');
    RunRecord record;
    return ReadAt(fd, bytes.data(), bytes.size(), at) && DecodeRecord(bytes.data(), bytes.size(), record);
}

// The rest of a journal from `offset` on, where no whole record begins: a
// torn tail if a write was cut there (the start of one record and nothing
// whole after it, or the zeros a crash of the machine leaves), damage
// otherwise (a record length that was changed included).
bool TornTail(int fd, std::uint64_t offset, std::uint64_t size) {
    Head head;
    if (!ReadHead(fd, offset, size, head)) return true;
    // The head is sound but its record would end after the file does. With 50 bytes left and a
    // length of 100, the record needs 116, so it was cut, or its length was changed; the search
    // for a later whole record tells the two apart.
    const bool cut = head.Begins() && head.Size() > size - offset;
    char buffer[65536];
    const char magic[4] = {'1', 'R', 'V', 'K'};  // kMagic as it lies in the file
    static_assert(sizeof magic == sizeof kMagic);
    // Blocks overlap by the magic's length less one, so that none is missed at their seams.
    for (std::uint64_t at = offset; at < size;) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - at));
        if (!ReadAt(fd, buffer, take, at)) return true;
        // Without a cut record at offset, only zeros pass as a torn tail; one other byte makes it
        // damage.
        if (!cut && std::any_of(buffer, buffer + take, [](char c) { return c != 0; })) return false;
        const char* const end = buffer + take;
        for (const char* found = buffer; cut && take >= sizeof magic;) {
            found = std::search(found, end, std::begin(magic), std::end(magic));
            if (found == end) break;
            const std::uint64_t candidate = at + static_cast<std::uint64_t>(found - buffer);
            // The magic may turn up by chance in a message or in the bytes of a double, so only a
            // record that decodes in full counts as proof that data follows.
            if (candidate != offset && WholeRecordAt(fd, candidate, size)) return false;
            // Steps past a match that began no whole record; otherwise the search would find the
            // same one for ever.
            ++found;
        }
        if (at + take >= size) break;
        // A full block of 65536 bytes moves on by 65533, so a magic that starts in its last 3
        // bytes is found whole in the next block.
        at += take > sizeof magic ? take - (sizeof magic - 1) : take;
    }
    return true;
}

[[noreturn]] void Damaged(const std::string& path, std::uint64_t offset, const std::string& what) {
    throw OutputError(fmt::format("the journal {} is damaged at byte {} ({}): remove it, and its runs are made again, "
                                  "or remove the work folder",
                                  path, offset, what));
}

}  // namespace

// The file is created before the scan because ScanJournal opens it by path without O_CREAT.
// O_APPEND puts later writes at the end as it is after the cut, with no seek.
JournalWriter::JournalWriter(std::string path, const JournalOwner& owner) : path_(std::move(path)) {
    fd_ = OpenRegular(path_, O_RDWR | O_CREAT | O_APPEND);
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed by hand here.
    try {
        // Whole records stay; a tail cut by a killed writer goes, so that
        // what follows it reads back.
        const std::uint64_t end = ScanJournal(path_, owner, [](const RunRecord&, const RecordPlace&) {});
        if (end < SizeOf(fd_) && ftruncate(fd_, static_cast<off_t>(end)) != 0) Fail("cannot cut the torn tail of", path_);
        // ScanJournal returns 0 only when there is no whole header; with one, it returns at least
        // kHeader. The file is empty at this point, new or just cut, and the header becomes its
        // first bytes.
        if (end == 0) WriteAll(fd_, EncodeHeader(owner), path_);
    } catch (...) {
        close(fd_);
        throw;
    }
}

JournalWriter::~JournalWriter() {
    if (fd_ >= 0) close(fd_);
}

// If the write throws, a part of the record may remain. A new JournalWriter on the path cuts it
// off, but a further Append behind it would make later scans report damage.
void JournalWriter::Append(const RunRecord& record) {
    const std::string bytes = EncodeRecord(record);
    if (bytes.size() > kMaxRecord) throw OutputError(fmt::format("run {}: its record is larger than 2 GiB", record.run));
    WriteAll(fd_, bytes, path_);
}

// Calls found for each whole record in file order and returns the offset where they end, or 0 if
// not even the header is whole. Anything thrown by found ends the scan and reaches the caller.
std::uint64_t ScanJournal(const std::string& path, const JournalOwner& owner,
                          const std::function<void(const RunRecord&, const RecordPlace&)>& found) {
    const Descriptor in(OpenRegular(path, O_RDONLY));
    // The size is taken once, so records appended during the scan are not visited, and one that is
    // half written at this moment counts as a torn tail.
    const std::uint64_t size = SizeOf(in.get());
    std::string header(kHeader, '\0');
    // A journal whose header was cut (or its machine's crash zeroed) holds nothing yet.
    if (size < kHeader) {
        if (!ReadAt(in.get(), header.data(), static_cast<std::size_t>(size), 0)) Fail("cannot read", path);
        const std::string expected = EncodeHeader(owner);
        header.resize(static_cast<std::size_t>(size));
        // The first 10 bytes of this owner's header, or an empty file, count as a header that was
        // cut. The comparison takes only as many bytes as the file has.
        if (header == expected.substr(0, header.size()) || TornTail(in.get(), 0, size)) return 0;
        Damaged(path, 0, "not a journal");
    }
    if (!ReadAt(in.get(), header.data(), kHeader, 0)) Fail("cannot read", path);
    std::uint32_t magic = 0;
    std::memcpy(&magic, header.data(), sizeof magic);
    if (magic != kJournalMagic) Damaged(path, 0, "not a journal");
    if (header != EncodeHeader(owner)) {
        throw OutputError("the journal " + path + " belongs to another study or chunk: remove it, or the work folder");
    }
    std::uint64_t offset = kHeader;
    std::string bytes;
    while (offset < size) {
        Head head;
        // The length is checked against what the file holds before anything is read.
        if (!ReadHead(in.get(), offset, size, head) || !head.Begins() || head.Size() > size - offset) {
            if (TornTail(in.get(), offset, size)) return offset;
            Damaged(path, offset, "no record begins there");
        }
        bytes.resize(head.Size());
        if (!ReadAt(in.get(), bytes.data(), bytes.size(), offset)) Fail("cannot read", path);
        RunRecord record;
        // A record whose frame lies wholly in the file but does not decode is reported as damage
        // even if it is the last one; only a frame that runs past the end can be a cut write.
        if (!DecodeRecord(bytes.data(), bytes.size(), record)) Damaged(path, offset, "a record that does not read back");
        found(record, RecordPlace{path, offset, static_cast<std::uint32_t>(bytes.size())});
        offset += bytes.size();
    }
    return offset;
}

// Decodes and checks the record afresh, since the file may have changed since the scan. A place of
// size 0, which ChunkRecords leaves for a run without a record, ends in the exception, so callers
// must test for it first.
RunRecord ReadRecord(const RecordPlace& place) {
    const Descriptor in(OpenRegular(place.file, O_RDONLY));
    std::string bytes(place.size, '\0');
    RunRecord record;
    if (!ReadAt(in.get(), bytes.data(), bytes.size(), place.offset) || !DecodeRecord(bytes.data(), bytes.size(), record)) {
        throw OutputError("the journal " + place.file + " changed while it was read");
    }
    return record;
}

namespace {

// A whole number of meta.json within [low, high], or the folder is refused.
std::uint64_t MetaCount(const nlohmann::json& meta, const char* key, std::uint64_t low, std::uint64_t high,
                        const std::string& file) {
    const auto found = meta.find(key);
    // A negative number, a fraction or a string fails the type test before get is called. Equal
    // low and high ask for one exact value, as Open does for "runs".
    if (found == meta.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() < low || found->get<std::uint64_t>() > high) {
        throw OutputError(file + " is damaged (" + key + "): remove the work folder");
    }
    return found->get<std::uint64_t>();
}

Layout ReadLayout(const nlohmann::json& l, const std::string& file) {
    const auto size = [&](const char* key) {
        // The upper bound is the one DecodeRecord applies to its columns, and it keeps the cast to
        // int within range.
        return static_cast<int>(MetaCount(l, key, 0, static_cast<std::uint64_t>(kMaxRecordColumns), file));
    };
    Layout layout{size("inputs"), size("states"), size("outputs"), {}};
    const auto names = l.find("parameters");
    if (names == l.end() || !names->is_array()) throw OutputError(file + " is damaged (parameters): remove the work folder");
    for (const auto& name : *names) {
        if (!name.is_string()) throw OutputError(file + " is damaged (parameters): remove the work folder");
        layout.parameterNames.push_back(name.get<std::string>());
    }
    return layout;
}

}  // namespace

// Resumes an existing folder or makes a new one. On resuming, the chunk size in meta.json holds
// and the chunkRuns argument is ignored, because the journals there are divided by the stored
// size.
WorkFolder WorkFolder::Open(const std::string& outputPath, const Study& study, std::uint64_t chunkRuns,
                            const Layout* layout) {
    WorkFolder f;
    f.path_ = outputPath + ".parts";
    f.runs_ = study.Runs();
    f.study_ = std::make_shared<const Study>(study);
    const std::string studyFile = f.path_ + "/study.json";
    const std::string metaFile = f.path_ + "/meta.json";
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link to a folder is refused like any other
    // entry that is not a folder.
    if (lstat(f.path_.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) throw OutputError(f.path_ + " is in the way of the work folder: not a folder");
        // Read no more than the study's own length: a file of another length is another study's.
        if (ReadFile(studyFile, study.canonical.size() + 1) != study.canonical) {
            throw OutputError("the work folder " + f.path_ + " belongs to another study: remove it, or write the results elsewhere");
        }
        // With exceptions turned off, the parser returns a discarded value for broken text, which
        // becomes the message below.
        const auto meta = nlohmann::json::parse(ReadFile(metaFile), nullptr, false);
        if (meta.is_discarded() || !meta.is_object()) throw OutputError(metaFile + " is damaged: remove the work folder");
        f.chunkRuns_ = MetaCount(meta, "chunk_runs", std::max<std::uint64_t>(1, MinChunkRuns(f.runs_)), kMaxChunkRuns, metaFile);
        // Called for the check alone: the folder must have been made for the same number of runs.
        MetaCount(meta, "runs", f.runs_, f.runs_, metaFile);
        if (meta.contains("layout")) {
            f.layout_ = ReadLayout(meta["layout"], metaFile);
            f.hasLayout_ = true;
        }
        // Every journal is looked at before a run starts: one that is no
        // regular file stops the study here, not in the middle of its runs.
        if (DIR* dir = opendir(f.path_.c_str())) {
            std::vector<std::string> journals;
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rec") == 0) journals.push_back(f.path_ + "/" + name);
            }
            closedir(dir);
            for (const std::string& journal : journals) close(OpenRegular(journal, O_RDONLY));
        }
    } else {
        if (mkdir(f.path_.c_str(), 0755) != 0) Fail("cannot make the work folder", f.path_);
        // The wish is raised to what kMaxChunks demands and then held within 1 and kMaxChunkRuns.
        // For a study without runs and a wish of 0, this gives 1, so the division below has no
        // zero divisor.
        f.chunkRuns_ = std::clamp<std::uint64_t>(std::max(chunkRuns, MinChunkRuns(f.runs_)), 1, kMaxChunkRuns);
        WriteFileAtomically(studyFile, study.canonical);
        WriteFileAtomically(metaFile, nlohmann::json{{"chunk_runs", f.chunkRuns_}, {"runs", f.runs_}}.dump() + "\n");
    }
    // Rounded up, so the last chunk may be short: 10 runs in chunks of 4 make (10 + 3) / 4 = 3
    // chunks.
    f.chunks_ = (f.runs_ + f.chunkRuns_ - 1) / f.chunkRuns_;
    // The journals name the study they belong to: its text and how its runs are chunked.
    const std::string identity = study.canonical + fmt::format("\nchunk_runs {}", f.chunkRuns_);
    // The chunk size is part of the identity because a chunk number means other runs under another
    // size. A journal from such a folder is then refused by its header.
    f.fingerprint_ = Checksum(identity.data(), identity.size());
    // A layout already stored in meta.json is kept; the caller's is saved only if there was none.
    if (layout != nullptr && !f.hasLayout_) f.SaveLayout(*layout);
    return f;
}

bool WorkFolder::Exists(const std::string& outputPath) {
    struct stat info {};
    return lstat((outputPath + ".parts").c_str(), &info) == 0;
}

// Replaces meta.json as a whole, so chunk_runs and runs are written again; Open refuses a folder
// without them.
void WorkFolder::SaveLayout(const Layout& layout) {
    layout_ = layout;
    hasLayout_ = true;
    const nlohmann::json meta{{"chunk_runs", chunkRuns_},
                              {"runs", runs_},
                              {"layout",
                               {{"inputs", layout.numInputs},
                                {"states", layout.numStates},
                                {"outputs", layout.numOutputs},
                                {"parameters", layout.parameterNames}}}};
    WriteFileAtomically(path_ + "/meta.json", meta.dump() + "\n");
}

// The tag keeps apart several journals of one chunk. Writers alive at the same time need different
// tags, since opening a second one on the same file could cut a record the first is still writing.
std::unique_ptr<JournalWriter> WorkFolder::Journal(std::uint64_t chunk, const std::string& tag) const {
    return std::make_unique<JournalWriter>(path_ + "/" + ChunkPrefix(chunk) + tag + ".rec", JournalOwner{fingerprint_, chunk});
}

namespace {

bool IsJournalName(const std::string& name) {
    return name.rfind("chunk-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".rec") == 0;
}

}  // namespace

std::vector<std::string> WorkFolder::JournalFiles(std::uint64_t chunk) const {
    const std::string prefix = ChunkPrefix(chunk);
    std::vector<std::string> files;
    if (DIR* dir = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind(prefix, 0) == 0 && IsJournalName(name)) files.push_back(path_ + "/" + name);
        }
        closedir(dir);
    }
    // The first record of a run wins, whichever process wrote it; sorted
    // names make that choice the same for every reader.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::uint64_t> WorkFolder::ChunksWithJournals() const {
    std::vector<std::uint64_t> found;
    if (DIR* dir = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // chunk-NNNNNNNN-TAG.rec
            std::uint64_t chunk = 0;
            const char* digits = name.c_str() + 6;
            // The number fills positions 6 to 13 and the dash stands at 14. from_chars must stop
            // exactly after the eighth digit, so "chunk-0000012x-a.rec" is passed over, as is a
            // chunk number beyond the study's.
            if (IsJournalName(name) && name.size() > 15 && name[14] == '-' &&
                std::from_chars(digits, digits + 8, chunk).ptr == digits + 8 && chunk < chunks_) {
                found.push_back(chunk);
            }
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    // A chunk with several journals was found once for each. unique drops only neighbours that are
    // equal, so the sort must come first: 3, 3, 1 becomes 1, 3, 3 and then 1, 3.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// A record that passed its checksum but does not belong here (another
// chunk's run, quantities or rows of another layout) is damage.
void WorkFolder::CheckFits(const RunRecord& r, const std::string& file, std::uint64_t chunk) const {
    const auto refuse = [&](const std::string& what) {
        throw OutputError(fmt::format("the journal {} holds a record of run {} that does not fit the study ({}): remove it, "
                                      "and its runs are made again, or remove the work folder",
                                      file, r.run, what));
    };
    // ChunkRecords uses run - begin as an index right after this check, so a run outside the chunk
    // must be refused here.
    if (r.run < ChunkBegin(chunk) || r.run >= ChunkEnd(chunk)) refuse(fmt::format("not a run of chunk {}", chunk));
    if (r.exitCode < 0 || r.exitCode > 255) refuse(fmt::format("exit code {}", r.exitCode));
    // No quantities at all are accepted; if there are some, their number must match the study's
    // columns.
    if (!r.quantities.empty() && r.quantities.size() != QuantityColumns(*study_, layout_.numOutputs).size()) refuse(fmt::format("{} quantities", r.quantities.size()));
    if (!r.series.values.empty() &&
        (!study_->keepSeries || r.series.numInputs != layout_.numInputs || r.series.numStates != layout_.numStates ||
         r.series.numOutputs != layout_.numOutputs)) {
        refuse("rows of another layout");
    }
}

// One place for each run of the chunk, indexed by the run's distance from the first. A place of
// size 0 means that no journal holds the run.
std::vector<RecordPlace> WorkFolder::ChunkRecords(std::uint64_t chunk) const {
    const std::uint64_t begin = ChunkBegin(chunk), end = ChunkEnd(chunk);
    std::vector<RecordPlace> places(end - begin);
    for (const std::string& file : JournalFiles(chunk)) {
        ScanJournal(file, JournalOwner{fingerprint_, chunk}, [&](const RunRecord& record, const RecordPlace& place) {
            CheckFits(record, file, chunk);
            // Only an empty place is filled, so a later duplicate never replaces the record found
            // first in the sorted files.
            if (places[record.run - begin].size == 0) places[record.run - begin] = place;
        });
    }
    return places;
}

// The results of unlink and rmdir are not looked at. unlink does not remove a subfolder, and rmdir
// takes only an empty folder, so a folder that holds one stays.
void WorkFolder::Remove() const {
    if (DIR* dir = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

}  // namespace kvo::sweep
