// The work folder's files when something else has taken a journal's name:
// refused at once with the name, never waited on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "journal.h"
#include "study.h"

namespace kvo::sweep {
namespace {

namespace fs = std::filesystem;

TEST(JournalFiles, AFifoOrAFolderInAJournalsPlaceIsRefusedAtOnce) {
    std::string pattern = (fs::temp_directory_path() / "kvo-journal-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string fifo = (dir / "chunk-00000000-l1.rec").string();
    const std::string folder = (dir / "chunk-00000001-l1.rec").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer, no reader: an open would wait
    fs::create_directory(folder);
    for (const std::string& path : {fifo, folder}) {
        SCOPED_TRACE(path);
        try {
            const JournalWriter writer(path, JournalOwner{});
            ADD_FAILURE() << "opened as a journal";
        } catch (const SweepError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        EXPECT_THROW(ScanJournal(path, JournalOwner{}, [](const RunRecord&, const RecordPlace&) {}), SweepError);
        EXPECT_THROW(ReadRecord(RecordPlace{path, 0, 16}), SweepError);
    }
    fs::remove_all(dir);
}

// A resumed study looks at every journal of its work folder before a run
// starts: one that is no regular file stops it there, with the name.
TEST(JournalFiles, AResumeRefusesAFolderInAJournalsPlaceBeforeAnyRun) {
    std::string pattern = (fs::temp_directory_path() / "kvo-journal-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const Study study = ParseStudy(R"({"library": "lib.so", "stop_time": 0.25, "vary": {"k_stiffness": {"grid": [1, 2, 3, 4]}}})", dir.string());
    const std::string output = (dir / "r.h5").string();
    (void)WorkFolder::Open(output, study, 1, nullptr);
    const std::string journal = output + ".parts/chunk-00000003-l1.rec";
    fs::create_directory(journal);
    try {
        (void)WorkFolder::Open(output, study, 1, nullptr);
        ADD_FAILURE() << "resumed past a folder in a journal's place";
    } catch (const SweepError& e) {
        EXPECT_NE(std::string(e.what()).find(journal), std::string::npos) << e.what();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kvo::sweep
