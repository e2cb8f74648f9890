// The results of a finished study: one HDF5 file (the study, a table of
// runs, the time series) and the same table of runs as CSV beside it.
// Written from the work folder's journals chunk by chunk in run order, so
// the file is the same, byte for byte, however and wherever the runs were
// made, and memory does not grow with the number of runs.
//
// Layout of RESULTS.h5:
//   /study            the study as read (JSON text)
//   /runs/<column>    one dataset per column of the table, one entry per
//                     run: run, each variable, each quantity, exit_code, message
//   /series/columns   names of the series' columns: time, event, u0.., x0.., y0..
//   /series/rows      every run's rows, one after the other (rows x columns)
//   /series/first, /series/count   where each run's rows lie in /series/rows
#ifndef KVO_SWEEP_RESULTS_FILE_H
#define KVO_SWEEP_RESULTS_FILE_H

#include <functional>
#include <string>

#include "journal.h"
#include "study.h"

namespace kvo::sweep {

// The CSV beside the results: RESULTS.h5 gives RESULTS.csv.
std::string CsvPathFor(const std::string& h5Path);

struct ResultsSummary {
    std::uint64_t runs = 0, failed = 0, stopped = 0;
};

// A run counts as failed unless it ended normally or by the model's own stop request.
inline bool IsFailure(int exitCode) { return exitCode != 0 && exitCode != 4; }

// Sees every run in order as it is written (the plot's statistics).
using RecordObserver = std::function<void(const RunRecord& record)>;

// Writes h5Path and its CSV from a complete work folder (each to a
// temporary file renamed into place). Throws SweepError(kOutput).
ResultsSummary WriteResults(const Study& study, const WorkFolder& folder, const std::string& h5Path,
                            const RecordObserver& observer = {});

}  // namespace kvo::sweep

#endif  // KVO_SWEEP_RESULTS_FILE_H
