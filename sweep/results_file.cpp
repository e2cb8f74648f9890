/*
 * Turns a complete work folder into the final HDF5 file and its CSV twin. WriteResults walks the
 * chunks in order, reads each run's record once and spreads it over per-column buffers and one CSV
 * line; the Growing columns then regroup those buffers into blocks of fixed size. Both outputs
 * grow under temporary names owned by FileBeside, and HDF5 ids are owned by Handle, so an
 * exception before the renames closes the ids and removes the temporaries. The order at the end
 * matters: flush the columns, close the datasets, close the file, then rename.
 */
#include "results_file.h"

#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "quantities.h"

namespace kvo::sweep {
namespace {

// Serves as the block and HDF5 chunk length of one-column datasets, as the base for wider ones and
// as the batch size of GrowingText. Changing it changes the bytes of the file, even for the same
// study.
constexpr hsize_t kChunkRows = 4096;

// A file written beside its target under a temporary name, renamed over it at Commit.
class FileBeside {
public:
    // The temporary sits in the target's own directory because rename cannot cross file systems.
    // For "out/a.h5" the pattern is "out/.a.h5.XXXXXX"; a target without a slash gives a name
    // relative to the current directory. mkstemp replaces the X's in place, so the pattern holds
    // the real name only after the call.
    explicit FileBeside(std::string target) : target_(std::move(target)) {
        const auto slash = target_.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        std::string pattern = dir + "." + name + ".XXXXXX";
        fd_ = mkstemp(pattern.data());
        if (fd_ < 0) throw OutputError("cannot write " + target_ + ": " + std::strerror(errno));
        temporary_ = pattern;
    }
    // Without a completed Commit the temporary is deleted, which is how an exception in
    // WriteResults leaves no partial file behind.
    ~FileBeside() {
        if (fd_ >= 0) close(fd_);
        if (!committed_) unlink(temporary_.c_str());
    }
    FileBeside(const FileBeside&) = delete;
    FileBeside& operator=(const FileBeside&) = delete;
    FileBeside(FileBeside&&) = delete;
    FileBeside& operator=(FileBeside&&) = delete;

    const std::string& temporary() const { return temporary_; }
    // write may take only part of the text, so the loop goes on from what was accepted. An
    // interrupted call is repeated; a return of 0 counts as an error, since repeating it might
    // never end.
    void Write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw OutputError("cannot write " + target_ + ": " + std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
    }
    // Publishes the file and may be called once. The HDF5 file is written through its path while
    // fd_ stays open on the same file, so the mode can be set here for both kinds of output.
    void Commit() {
        // New files get the mode the user's umask gives, not mkstemp's 0600.
        const mode_t mask = umask(0);
        // umask can only be read by setting it, so the old mask is put back at once. It belongs to
        // the whole process: a file created by another thread between the two calls would get no
        // mask.
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
        // Some file systems report a failed write only at close, so its result is checked before
        // the rename. fd_ is cleared on both paths to keep the destructor from closing the number
        // a second time.
        if (close(fd_) != 0) {
            fd_ = -1;
            throw OutputError("cannot write " + target_ + ": " + std::strerror(errno));
        }
        fd_ = -1;
        if (rename(temporary_.c_str(), target_.c_str()) != 0) {
            throw OutputError("cannot rename the results into " + target_ + ": " + std::strerror(errno));
        }
        // Set only after the rename has worked; until then the destructor still removes the
        // temporary.
        committed_ = true;
    }

private:
    std::string target_, temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

// An HDF5 handle closed with its own function.
class Handle {
public:
    // HDF5 signals failure with a negative id. Throwing here means that a constructed Handle
    // starts with a valid id, so callers pass get() on without a check of their own.
    Handle(hid_t id, herr_t (*closer)(hid_t), const std::string& what) : id_(id), closer_(closer) {
        if (id_ < 0) throw OutputError("HDF5: cannot " + what);
    }
    ~Handle() {
        if (id_ >= 0) closer_(id_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The source gives up its id, so it is closed once. This is what lets the factory functions
    // below return handles by value.
    Handle(Handle&& other) noexcept : id_(other.id_), closer_(other.closer_) { other.id_ = -1; }
    Handle& operator=(Handle&&) = delete;
    hid_t get() const { return id_; }
    // Closes now, checking: the file's close writes its last metadata.
    void Close(const std::string& what) {
        // The id is cleared before the status is checked, because the destructor must not close it
        // again when this throws.
        const herr_t status = closer_(id_);
        id_ = -1;
        if (status < 0) throw OutputError("HDF5: cannot " + what);
    }

private:
    hid_t id_;
    herr_t (*closer_)(hid_t);
};

void Check(herr_t status, const std::string& what) {
    if (status < 0) throw OutputError("HDF5: cannot " + what);
}

// Creation properties without modification times: the same study gives the same bytes.
Handle ObjectProperties(hid_t kind) {
    Handle p(H5Pcreate(kind), H5Pclose, "make a property list");
    Check(H5Pset_obj_track_times(p.get(), false), "turn off object times");
    return p;
}

// Values of this type are char pointers, not characters: a write takes an array of pointers, and
// the texts they point to must live until H5Dwrite returns.
Handle StringType() {
    Handle t(H5Tcopy(H5T_C_S1), H5Tclose, "make a string type");
    Check(H5Tset_size(t.get(), H5T_VARIABLE), "make a string type");
    Check(H5Tset_cset(t.get(), H5T_CSET_UTF8), "make a string type");
    return t;
}

Handle Group(hid_t parent, const std::string& name) {
    const Handle gcpl = ObjectProperties(H5P_GROUP_CREATE);
    return Handle(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose, "make group " + name);
}

// A dataset of width columns (1: a vector) that grows by appending rows.
// Rows go out in blocks of a fixed size whatever the caller's batches, so
// the file's bytes depend on its content alone.
class Growing {
public:
    // type is borrowed, not owned, and has to stay open as long as this object, since Flush uses
    // it for each write. Members are initialised in the order of their declaration, so block_ must
    // stay declared before set_, whose creation reads it.
    Growing(hid_t parent, const std::string& name, hid_t type, hsize_t width)
        : name_(name), type_(type), width_(width), size_(H5Tget_size(type)), block_(BlockRows(width)),
          set_(Make(parent, name, type, width, block_), H5Dclose, "make dataset " + name) {}

    // Copies rows into pending_ and writes whenever a block is full. With a block of 4096 and 4000
    // rows pending, a batch of 200 is split: 96 complete the block and are written, 104 stay
    // pending. Zero rows do nothing, so data may then be null.
    void Append(const void* data, hsize_t rows) {
        const auto* bytes = static_cast<const char*>(data);
        const std::size_t rowBytes = size_ * width_;
        while (rows > 0) {
            const hsize_t take = std::min<hsize_t>(rows, block_ - pendingRows_);
            pending_.insert(pending_.end(), bytes, bytes + take * rowBytes);
            pendingRows_ += take;
            bytes += take * rowBytes;
            rows -= take;
            if (pendingRows_ == block_) Flush();
        }
    }
    // Writes what is pending, even a partial block. The destructor does not do this, so the owner
    // has to call it after the last Append or the tail is lost.
    void Flush() {
        if (pendingRows_ == 0) return;
        const hsize_t total[2] = {rows_ + pendingRows_, width_};
        // The dataset grows first and its space is fetched afterwards; a space taken earlier would
        // still have the old extent, and the selection would lie outside it. For a vector HDF5
        // reads only the first entry of these two-element arrays.
        Check(H5Dset_extent(set_.get(), total), "extend " + name_);
        const Handle space(H5Dget_space(set_.get()), H5Sclose, "select in " + name_);
        const hsize_t start[2] = {rows_, 0}, count[2] = {pendingRows_, width_};
        Check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr), "select in " + name_);
        const Handle memory(H5Screate_simple(width_ == 1 ? 1 : 2, count, nullptr), H5Sclose, "select in " + name_);
        Check(H5Dwrite(set_.get(), type_, memory.get(), space.get(), H5P_DEFAULT, pending_.data()), "write " + name_);
        rows_ += pendingRows_;
        pendingRows_ = 0;
        pending_.clear();
    }

private:
    // Wide tables get fewer rows per block, keeping a block near 16384 values: 8 columns give 2048
    // rows. Beyond 16384 columns the division gives 0, which the lower bound turns into one row.
    static hsize_t BlockRows(hsize_t width) { return width == 1 ? kChunkRows : std::max<hsize_t>(1, kChunkRows * 4 / width); }
    // Starts with no rows and an unlimited first dimension, which HDF5 allows only for chunked
    // storage. A failed creation returns a negative id here and is caught by the Handle that set_
    // makes of it.
    static hid_t Make(hid_t parent, const std::string& name, hid_t type, hsize_t width, hsize_t block) {
        const int rank = width == 1 ? 1 : 2;
        const hsize_t dims[2] = {0, width}, max[2] = {H5S_UNLIMITED, width};
        const hsize_t chunk[2] = {block, width};
        const Handle space(H5Screate_simple(rank, dims, max), H5Sclose, "make dataset " + name);
        const Handle dcpl = ObjectProperties(H5P_DATASET_CREATE);
        Check(H5Pset_chunk(dcpl.get(), rank, chunk), "make dataset " + name);
        return H5Dcreate2(parent, name.c_str(), type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT);
    }

    std::string name_;
    hid_t type_;
    hsize_t width_;
    std::size_t size_;
    hsize_t block_;
    Handle set_;
    hsize_t rows_ = 0;
    std::vector<char> pending_;
    hsize_t pendingRows_ = 0;
};

// The same for texts: kept until their block is written.
class GrowingText {
public:
    GrowingText(hid_t parent, const std::string& name) : type_(StringType()), column_(parent, name, type_.get(), 1) {}
    void Append(std::string text) {
        texts_.push_back(std::move(text));
        if (texts_.size() == kChunkRows) Flush();
    }
    // The column buffers only pointers into texts_, so it must be flushed before the texts are
    // cleared. At a full batch its own block is full too and Append has already written it; the
    // second flush then finds nothing pending.
    void Flush() {
        std::vector<const char*> pointers(texts_.size());
        std::transform(texts_.begin(), texts_.end(), pointers.begin(), [](const std::string& t) { return t.c_str(); });
        column_.Append(pointers.data(), pointers.size());
        column_.Flush();
        texts_.clear();
    }

private:
    Handle type_;
    Growing column_;
    std::vector<std::string> texts_;
};

void WriteStrings(hid_t parent, const std::string& name, const std::vector<std::string>& texts) {
    const Handle type = StringType();
    const hsize_t n = texts.size();
    // An empty list becomes a dataset with a null dataspace, which holds no elements, and the
    // write below is skipped.
    const Handle space(n == 0 ? H5Screate(H5S_NULL) : H5Screate_simple(1, &n, nullptr), H5Sclose, "make " + name);
    const Handle dcpl = ObjectProperties(H5P_DATASET_CREATE);
    const Handle set(H5Dcreate2(parent, name.c_str(), type.get(), space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                     H5Dclose, "make " + name);
    std::vector<const char*> pointers(texts.size());
    std::transform(texts.begin(), texts.end(), pointers.begin(), [](const std::string& t) { return t.c_str(); });
    if (n != 0) Check(H5Dwrite(set.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, pointers.data()), "write " + name);
}

void WriteText(hid_t parent, const std::string& name, const std::string& text) {
    const Handle type = StringType();
    const Handle space(H5Screate(H5S_SCALAR), H5Sclose, "make " + name);
    const Handle dcpl = ObjectProperties(H5P_DATASET_CREATE);
    const Handle set(H5Dcreate2(parent, name.c_str(), type.get(), space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                     H5Dclose, "make " + name);
    // The element is the pointer itself, so the write gets the address of the pointer, not of the
    // text.
    const char* pointer = text.c_str();
    Check(H5Dwrite(set.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &pointer), "write " + name);
}

// CSV: numbers in their shortest exact form, texts quoted with their quotes doubled.
std::string CsvNumber(double v) { return std::isnan(v) ? std::string("nan") : fmt::format("{}", v); }
// Line breaks become spaces so that each run stays on one line of the table. The text a "b" comes
// out as "a ""b""".
std::string CsvText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c == '\n' || c == '\r' ? ' ' : c;
    }
    return out + "\"";
}

}  // namespace

// Only a ".h5" ending with something before it is replaced: "out.h5" gives "out.csv", "out.hdf5"
// gives "out.hdf5.csv", and a bare ".h5" gives ".h5.csv".
std::string CsvPathFor(const std::string& h5Path) {
    const std::string stem = h5Path.size() > 3 && h5Path.compare(h5Path.size() - 3, 3, ".h5") == 0
                                 ? h5Path.substr(0, h5Path.size() - 3)
                                 : h5Path;
    return stem + ".csv";
}

ResultsSummary WriteResults(const Study& study, const WorkFolder& folder, const std::string& h5Path,
                            const RecordObserver& observer) {
    // Stops HDF5 from printing its own error stack; failures are reported through the exceptions
    // of Handle and Check instead.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const Layout& layout = folder.layout();
    const std::vector<std::string> quantities = QuantityColumns(study, layout.numOutputs);

    // Both temporaries are made before any record is read, so a directory that cannot be written
    // to fails early.
    FileBeside h5(h5Path);
    FileBeside csv(CsvPathFor(h5Path));
    ResultsSummary summary;
    {
        Handle file(H5Fcreate(h5.temporary().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose,
                    "create " + h5Path);
        WriteText(file.get(), "study", study.canonical);
        {  // every dataset closed before the file, whose close is checked
        const Handle runs = Group(file.get(), "runs");
        Growing runColumn(runs.get(), "run", H5T_NATIVE_UINT64, 1);
        const auto newColumn = [&runs](const std::string& name) { return std::make_unique<Growing>(runs.get(), name, H5T_NATIVE_DOUBLE, 1); };
        std::vector<std::unique_ptr<Growing>> variables, quantityColumns;
        std::transform(study.vary.begin(), study.vary.end(), std::back_inserter(variables), [&newColumn](const Variable& v) { return newColumn(v.name); });
        std::transform(quantities.begin(), quantities.end(), std::back_inserter(quantityColumns), newColumn);
        Growing exitCodes(runs.get(), "exit_code", H5T_NATIVE_INT32, 1);
        GrowingText messages(runs.get(), "message");

        std::unique_ptr<Handle> series;
        // These stay null unless the study keeps its series, and the tests of rows below rely on
        // that.
        std::unique_ptr<Growing> rows, first, count;
        // The width of the rows dataset; a record's series has to have exactly this many columns
        // to be stored.
        const int columns = 2 + layout.numInputs + layout.numStates + layout.numOutputs;
        if (study.keepSeries) {
            series = std::make_unique<Handle>(Group(file.get(), "series"));
            std::vector<std::string> names{"time", "event"};
            for (int i = 0; i < layout.numInputs; ++i) names.push_back("u" + std::to_string(i));
            for (int i = 0; i < layout.numStates; ++i) names.push_back("x" + std::to_string(i));
            for (int i = 0; i < layout.numOutputs; ++i) names.push_back("y" + std::to_string(i));
            WriteStrings(series->get(), "columns", names);
            rows = std::make_unique<Growing>(series->get(), "rows", H5T_NATIVE_DOUBLE, static_cast<hsize_t>(columns));
            first = std::make_unique<Growing>(series->get(), "first", H5T_NATIVE_UINT64, 1);
            count = std::make_unique<Growing>(series->get(), "count", H5T_NATIVE_UINT64, 1);
        }

        std::string header = "run";
        for (const Variable& v : study.vary) header += "," + v.name;
        for (const auto& q : quantities) header += "," + q;
        csv.Write(header + ",exit_code,message\n");

        // Index in /series/rows at which the next run's rows begin.
        std::uint64_t rowsSoFar = 0;
        for (std::uint64_t chunk = 0; chunk < folder.chunks(); ++chunk) {
            const std::vector<RecordPlace> places = folder.ChunkRecords(chunk);
            const std::uint64_t begin = folder.ChunkBegin(chunk);
            const std::size_t n = places.size();
            // Records come run by run but datasets are written column by column, so one chunk is
            // transposed in these buffers. They are rebuilt for each chunk, which bounds memory by
            // the chunk size.
            std::vector<std::uint64_t> ids(n), firsts(n), counts(n);
            std::vector<std::vector<double>> variableValues(study.vary.size(), std::vector<double>(n));
            std::vector<std::vector<double>> quantityValues(quantities.size(), std::vector<double>(n));
            std::vector<std::int32_t> codes(n);
            std::vector<std::string> texts(n);
            std::string table;
            for (std::size_t i = 0; i < n; ++i) {
                // A place of size 0 marks a run without a record. One such run aborts the whole
                // export, and neither target is replaced.
                if (places[i].size == 0) throw OutputError(fmt::format("run {} has no record in {}", begin + i, folder.path()));
                const RunRecord record = ReadRecord(places[i]);
                ids[i] = record.run;
                // The variables' values are computed again from the run number, not taken from the
                // record. They must come in the order of study.vary, which named the columns.
                const std::vector<double> values = study.Values(record.run);
                std::string line = std::to_string(record.run);
                for (std::size_t k = 0; k < values.size(); ++k) {
                    variableValues[k][i] = values[k];
                    line += "," + CsvNumber(values[k]);
                }
                for (std::size_t k = 0; k < quantities.size(); ++k) {
                    // A record with fewer quantities than the table has columns is filled up with
                    // NaN, keeping the columns equally long.
                    const double q = k < record.quantities.size() ? record.quantities[k] : std::nan("");
                    quantityValues[k][i] = q;
                    line += "," + CsvNumber(q);
                }
                codes[i] = record.exitCode;
                texts[i] = record.message;
                table += line + "," + std::to_string(record.exitCode) + "," + CsvText(record.message) + "\n";
                ++summary.runs;
                // Exit code 4, the model's own stop, is counted as stopped and not as failed; the
                // two counts never share a run.
                if (IsFailure(record.exitCode)) ++summary.failed;
                if (record.exitCode == 4) ++summary.stopped;
                if (rows) {
                    // A series of another width is stored as zero rows, since appending it would
                    // shift the rows of later runs. Runs with 3, 0 and 5 rows get first 0, 3, 3
                    // and count 3, 0, 5.
                    const std::size_t rowCount = record.series.Columns() == columns ? record.series.Rows() : 0;
                    firsts[i] = rowsSoFar;
                    counts[i] = rowCount;
                    rows->Append(record.series.values.data(), rowCount);
                    rowsSoFar += rowCount;
                }
                // Called before the chunk's columns are appended; an exception from the observer
                // abandons both files.
                if (observer) observer(record);
            }
            runColumn.Append(ids.data(), n);
            for (std::size_t k = 0; k < variables.size(); ++k) variables[k]->Append(variableValues[k].data(), n);
            for (std::size_t k = 0; k < quantityColumns.size(); ++k) quantityColumns[k]->Append(quantityValues[k].data(), n);
            exitCodes.Append(codes.data(), n);
            for (std::string& t : texts) messages.Append(std::move(t));
            if (rows) {
                first->Append(firsts.data(), n);
                count->Append(counts.data(), n);
            }
            csv.Write(table);
        }
        // The last blocks are usually partial and reach the file only through these calls, so a
        // new column needs its own line here.
        runColumn.Flush();
        for (auto& column : variables) column->Flush();
        for (auto& column : quantityColumns) column->Flush();
        exitCodes.Flush();
        messages.Flush();
        if (rows) {
            rows->Flush();
            first->Flush();
            count->Flush();
        }
        }
        // With datasets still open, H5Fclose would put off the real close and its status would say
        // nothing about the last writes. Hence the inner scope has to end first.
        file.Close("write " + h5Path);
    }
    // Neither target is touched before this point, so an earlier failure leaves existing results
    // as they were.
    h5.Commit();
    csv.Commit();
    return summary;
}

}  // namespace kvo::sweep
