// The record of finished runs, kept while a study is under way: one
// append-only file per chunk of runs and per process that makes them, in
// the work folder beside the results. A record is written with one write()
// and carries its length and a checksum, so a process killed mid-write
// leaves a torn tail that the next reader ignores: the run is made again.
#ifndef KVO_SWEEP_JOURNAL_H
#define KVO_SWEEP_JOURNAL_H

#include <cstdint>
#include <functional>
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

// Where a record lies in a journal.
struct RecordPlace {
    std::string file;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

class JournalWriter {
public:
    explicit JournalWriter(std::string path);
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

// Calls found(run, place) for every whole record of the journal, in order,
// up to the first torn or foreign one.
void ScanJournal(const std::string& path, const std::function<void(std::uint64_t, const RecordPlace&)>& found);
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
    // to a chunk, layout from the probe run). Throws SweepError.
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
    // A new journal of this chunk for the writer tag (one per process).
    std::string JournalPath(std::uint64_t chunk, const std::string& tag) const;
    // The place of each run of the chunk that has a record (size 0: none yet).
    std::vector<RecordPlace> ChunkRecords(std::uint64_t chunk) const;
    // Removes the folder and everything in it.
    void Remove() const;

private:
    std::string path_;
    std::uint64_t chunkRuns_ = 1, chunks_ = 0, runs_ = 0;
    bool hasLayout_ = false;
    Layout layout_;
};

}  // namespace kvo::sweep

#endif  // KVO_SWEEP_JOURNAL_H
