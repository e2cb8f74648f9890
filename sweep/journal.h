// The record of finished runs, kept while a study is under way: one
// append-only file per chunk of runs and per process that makes them, in
// the work folder beside the results. A journal begins with the fingerprint
// of its study and its chunk; a record is written with one write() and
// carries its length and a checksum, so a process killed mid-write leaves a
// torn tail that the next reader ignores: the run is made again. Anything
// else that does not read back (a journal of another study, a record whose
// checksum fails with bytes after it, one that does not fit the study) is
// damage: the work folder is refused as it is, nothing of it removed.
#ifndef KVO_SWEEP_JOURNAL_H
#define KVO_SWEEP_JOURNAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quantities.h"
#include "study.h"

namespace kvo::sweep {

struct RunRecord {
    std::uint64_t run = 0;
    std::int32_t exitCode = 0;  // as gsi-host simulate would end: 0, 4 (the model asked to stop), ...
    std::string message;        // empty on success
    std::vector<double> quantities;
    Series series;              // empty unless the study keeps it
};

std::string EncodeRecord(const RunRecord& record);
// Decodes what EncodeRecord made; false for anything else.
bool DecodeRecord(const char* data, std::size_t size, RunRecord& record);

// A record: at most this many inputs, states or outputs.
inline constexpr std::int32_t kMaxRecordColumns = 1 << 20;
// Runs to a chunk at most, and chunks to a study at most: what the
// bookkeeping of a chunk, and the list of chunks, hold in memory. A study
// has at most 1e12 runs: 1e6 chunks of 1e6.
inline constexpr std::uint64_t kMaxChunkRuns = 1000000;
inline constexpr std::uint64_t kMaxChunks = 1000000;

// Where a record lies in a journal.
struct RecordPlace {
    std::string file;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// What a journal belongs to: its study (the text and the runs to a chunk)
// and its chunk.
struct JournalOwner {
    std::uint64_t study = 0;
    std::uint64_t chunk = 0;
};

class JournalWriter {
public:
    // Opens or makes the journal; an existing one is cut back to its last
    // whole record, so what is appended follows whole records.
    JournalWriter(std::string path, const JournalOwner& owner);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;
    JournalWriter(JournalWriter&&) = delete;
    JournalWriter& operator=(JournalWriter&&) = delete;
    // Throws SweepError(kOutput) when the record cannot be written.
    void Append(const RunRecord& record);

private:
    std::string path_;
    int fd_ = -1;
};

// Calls found(record, place) for every whole record of the journal, in order,
// up to a torn tail; returns where its whole records end. Throws
// SweepError(kOutput) for a journal of another owner, one that is no
// regular file, or damage before its end.
std::uint64_t ScanJournal(const std::string& path, const JournalOwner& owner,
                          const std::function<void(const RunRecord&, const RecordPlace&)>& found);
RunRecord ReadRecord(const RecordPlace& place);

// The work folder of a study under way (RESULTS.h5.parts): the study as
// read, the layout of its runs, the journals. A second run of the same
// command finds it and makes only the runs it lacks; a different study
// is refused.
struct Layout {
    int numInputs = 0, numStates = 0, numOutputs = 0;
    std::vector<std::string> parameterNames;
};

class WorkFolder {
public:
    // Opens the folder of outputPath, or makes it for study (chunkRuns runs
    // to a chunk, within kMaxChunkRuns and kMaxChunks; layout from the probe
    // run). Throws SweepError: a folder whose files are damaged is refused.
    static WorkFolder Open(const std::string& outputPath, const Study& study, std::uint64_t chunkRuns,
                           const Layout* layout);
    // True when outputPath has a work folder (a study under way).
    static bool Exists(const std::string& outputPath);
    const std::string& path() const { return path_; }
    std::uint64_t chunkRuns() const { return chunkRuns_; }
    std::uint64_t chunks() const { return chunks_; }
    std::uint64_t runs() const { return runs_; }
    bool HasLayout() const { return hasLayout_; }
    const Layout& layout() const { return layout_; }
    void SaveLayout(const Layout& layout);
    std::uint64_t ChunkBegin(std::uint64_t chunk) const { return chunk * chunkRuns_; }
    std::uint64_t ChunkEnd(std::uint64_t chunk) const { return std::min(runs_, (chunk + 1) * chunkRuns_); }
    // The journal of this chunk for the writer tag (one per process).
    std::unique_ptr<JournalWriter> Journal(std::uint64_t chunk, const std::string& tag) const;
    // The place of each run of the chunk that has a record (size 0: none
    // yet). Throws SweepError(kOutput) for a damaged journal or a record
    // that does not fit the study and its layout.
    std::vector<RecordPlace> ChunkRecords(std::uint64_t chunk) const;
    // The chunks that have journals, in order, from one listing of the folder.
    std::vector<std::uint64_t> ChunksWithJournals() const;
    // Removes the folder and everything in it.
    void Remove() const;

private:
    std::vector<std::string> JournalFiles(std::uint64_t chunk) const;
    void CheckFits(const RunRecord& record, const std::string& file, std::uint64_t chunk) const;

    std::string path_;
    std::uint64_t chunkRuns_ = 1, chunks_ = 0, runs_ = 0;
    std::uint64_t fingerprint_ = 0;  // of the study's text and chunkRuns_
    std::shared_ptr<const Study> study_;
    bool hasLayout_ = false;
    Layout layout_;
};

}  // namespace kvo::sweep

#endif  // KVO_SWEEP_JOURNAL_H
