#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvo::sweep {
namespace {

constexpr std::uint32_t kMagic = 0x4b565231;  // "KVR1"
constexpr std::size_t kFrame = 8;             // magic and payload size before, checksum after
constexpr std::uint32_t kMaxRecord = 0x7fffffff;

std::uint64_t Checksum(const char* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

template <typename T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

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

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw OutputError(what + " " + path + ": " + std::strerror(errno));
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) Fail("cannot write", temporary);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) Fail("cannot rename into", path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read", path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ChunkPrefix(std::uint64_t chunk) { return fmt::format("chunk-{:08d}-", chunk); }

}  // namespace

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

bool DecodeRecord(const char* data, std::size_t size, RunRecord& r) {
    Reader frame(data, size);
    std::uint32_t magic = 0, length = 0;
    if (!frame.Get(magic) || magic != kMagic || !frame.Get(length) || size != kFrame + length + 8) return false;
    std::uint64_t sum = 0;
    std::memcpy(&sum, data + kFrame + length, sizeof sum);
    if (sum != Checksum(data + kFrame, length)) return false;
    Reader in(data + kFrame, length);
    std::uint32_t messageSize = 0, count = 0;
    std::int32_t nu = 0, nx = 0, ny = 0;
    std::uint64_t values = 0;
    if (!in.Get(r.run) || !in.Get(r.exitCode) || !in.Get(messageSize) || !in.Text(r.message, messageSize) ||
        !in.Get(count) || !in.Doubles(r.quantities, count) || !in.Get(nu) || !in.Get(nx) || !in.Get(ny) ||
        !in.Get(values) || !in.Doubles(r.series.values, values) || !in.AtEnd()) {
        return false;
    }
    r.series.numInputs = nu;
    r.series.numStates = nx;
    r.series.numOutputs = ny;
    return nu >= 0 && nx >= 0 && ny >= 0 && r.series.values.size() % static_cast<std::size_t>(r.series.Columns()) == 0;
}

JournalWriter::JournalWriter(std::string path) : path_(std::move(path)) {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) Fail("cannot open the journal", path_);
}

JournalWriter::~JournalWriter() {
    if (fd_ >= 0) close(fd_);
}

void JournalWriter::Append(const RunRecord& record) {
    const std::string bytes = EncodeRecord(record);
    if (bytes.size() > kMaxRecord) throw OutputError(fmt::format("run {}: its record is larger than 2 GiB", record.run));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("cannot write the journal", path_);
        done += static_cast<std::size_t>(n);
    }
}

void ScanJournal(const std::string& path, const std::function<void(std::uint64_t, const RecordPlace&)>& found) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::uint64_t offset = 0;
    std::string bytes;
    while (true) {
        std::uint32_t head[2] = {0, 0};
        if (!in.read(reinterpret_cast<char*>(head), sizeof head) || head[0] != kMagic || head[1] > kMaxRecord) return;
        bytes.resize(kFrame + head[1] + 8);
        std::memcpy(bytes.data(), head, sizeof head);
        if (!in.read(bytes.data() + kFrame, static_cast<std::streamsize>(head[1]) + 8)) return;
        RunRecord record;
        if (!DecodeRecord(bytes.data(), bytes.size(), record)) return;
        found(record.run, RecordPlace{path, offset, static_cast<std::uint32_t>(bytes.size())});
        offset += bytes.size();
    }
}

RunRecord ReadRecord(const RecordPlace& place) {
    std::ifstream in(place.file, std::ios::binary);
    std::string bytes(place.size, '\0');
    RunRecord record;
    if (!in.seekg(static_cast<std::streamoff>(place.offset)) || !in.read(bytes.data(), place.size) ||
        !DecodeRecord(bytes.data(), bytes.size(), record)) {
        throw OutputError("the journal " + place.file + " changed while it was read");
    }
    return record;
}

WorkFolder WorkFolder::Open(const std::string& outputPath, const Study& study, std::uint64_t chunkRuns,
                            const Layout* layout) {
    WorkFolder f;
    f.path_ = outputPath + ".parts";
    f.runs_ = study.Runs();
    const std::string studyFile = f.path_ + "/study.json";
    const std::string metaFile = f.path_ + "/meta.json";
    struct stat info {};
    if (stat(f.path_.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) throw OutputError(f.path_ + " is in the way of the work folder: not a folder");
        if (ReadFile(studyFile) != study.canonical) {
            throw OutputError("the work folder " + f.path_ + " belongs to another study: remove it, or write the results elsewhere");
        }
        const auto meta = nlohmann::json::parse(ReadFile(metaFile), nullptr, false);
        if (meta.is_discarded() || !meta.contains("chunk_runs")) throw OutputError(metaFile + " is damaged: remove the work folder");
        f.chunkRuns_ = meta["chunk_runs"].get<std::uint64_t>();
        if (meta.contains("layout")) {
            const auto& l = meta["layout"];
            f.layout_ = Layout{l["inputs"].get<int>(), l["states"].get<int>(), l["outputs"].get<int>(),
                               l["parameters"].get<std::vector<std::string>>()};
            f.hasLayout_ = true;
        }
    } else {
        if (mkdir(f.path_.c_str(), 0755) != 0) Fail("cannot make the work folder", f.path_);
        f.chunkRuns_ = std::max<std::uint64_t>(1, chunkRuns);
        WriteFileAtomically(studyFile, study.canonical);
        WriteFileAtomically(metaFile, nlohmann::json{{"chunk_runs", f.chunkRuns_}, {"runs", f.runs_}}.dump() + "\n");
    }
    f.chunks_ = (f.runs_ + f.chunkRuns_ - 1) / f.chunkRuns_;
    if (layout != nullptr && !f.hasLayout_) f.SaveLayout(*layout);
    return f;
}

bool WorkFolder::Exists(const std::string& outputPath) {
    struct stat info {};
    return lstat((outputPath + ".parts").c_str(), &info) == 0;
}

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

std::string WorkFolder::JournalPath(std::uint64_t chunk, const std::string& tag) const {
    return path_ + "/" + ChunkPrefix(chunk) + tag + ".rec";
}

std::vector<RecordPlace> WorkFolder::ChunkRecords(std::uint64_t chunk) const {
    const std::uint64_t begin = ChunkBegin(chunk), end = ChunkEnd(chunk);
    std::vector<RecordPlace> places(end - begin);
    const std::string prefix = ChunkPrefix(chunk);
    std::vector<std::string> files;
    if (DIR* dir = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".rec") == 0) {
                files.push_back(path_ + "/" + name);
            }
        }
        closedir(dir);
    }
    // The first record of a run wins, whichever process wrote it; sorted
    // names make that choice the same for every reader.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        ScanJournal(file, [&](std::uint64_t run, const RecordPlace& place) {
            if (run >= begin && run < end && places[run - begin].size == 0) places[run - begin] = place;
        });
    }
    return places;
}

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
