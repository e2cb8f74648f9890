// End-to-end runs of gsi-host on the built controller library and on the
// fixture libraries: exit codes, messages, CSV and JSON results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex
// automaton when it is built with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvo {
namespace {

namespace fs = std::filesystem;

// The name is the part between "fixture_" and ".so": "two_states" gives fixture_two_states.so in
// KVO_FIXTURE_DIR. Nothing checks here that the library exists, so a misspelt name shows up only
// as a failed run of the host.
std::string Fixture(const std::string& name) { return std::string(KVO_FIXTURE_DIR) + "/fixture_" + name + ".so"; }
const std::string kLibrary = KVO_GSI_LIBRARY;

// Seventeen significant digits are enough to read a double back unchanged, so the host computes
// with the very numbers the test puts into its exact solution. The longest such text, sign and
// three-digit exponent included, has 24 characters and fits the buffer.
std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A file that cannot be opened reads as an empty string without a failure. Callers that need the
// file must check the text, and ProcessesWith relies on this for processes that end while it looks
// at them.
std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one run left behind, copied out of the files its output went to, so a later run in the same
// test does not change it. An exit code of 127 means that gsi-host could not be started at all.
struct HostRun {
    int exitCode = -1;  // -1: ended by a signal or killed as hung
    std::string out, err;
};

// How a run is set up beyond its arguments.
struct RunSetup {
    // A name already in the test's own environment is replaced for the host, which is how cases
    // redirect PATH and TMPDIR.
    std::vector<std::string> environment;  // NAME=value, added
    // kFile collects the output for HostRun::out. kFull sends it to /dev/full, where writes fail
    // with "No space left on device". kClosed starts the host without descriptor 1, so that writes
    // fail with "Bad file descriptor".
    enum class Stdout { kFile, kFull, kClosed } stdoutTo = Stdout::kFile;
    // Zero sends nothing. Both conditions must hold before the signal goes out, and the default of
    // either one is met at once: a case with only a delay ignores the output, a case with only
    // watchBytes ignores the time.
    int signal = 0;                // sent once the standard output holds watchBytes, or after delay
    std::size_t watchBytes = 0;
    std::chrono::milliseconds delay{0};
    // The limit applies to each file by itself, not to their sum. A write past it raises SIGXFSZ,
    // which ends a process by default; only where that signal is ignored or handled does the write
    // fail with "File too large".
    long fileSizeLimit = 0;        // RLIMIT_FSIZE in bytes, 0: none
    long openFiles = 0;            // RLIMIT_NOFILE, 0: as it is
};

// Results of a simulate run, by column name.
struct Results {
    std::vector<std::string> columns;
    // One entry per line after the header, with cells in the order of columns. Grid rows and event
    // rows stand mixed in order of output, told apart by the "event" column.
    std::vector<std::vector<double>> rows;

    // ADD_FAILURE is used because an ASSERT cannot leave a function that returns a value. Index 0
    // after an unknown name keeps the caller inside the row: the test is already marked as failed
    // and goes on with the first column.
    std::size_t Column(const std::string& name) const {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == name) return i;
        }
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
    // The row is not checked against the number of rows, so callers stay below rows.size() or
    // assert first that there are rows. The name is searched again on each call, which is fast
    // enough for the few columns here.
    double At(std::size_t row, const std::string& name) const { return rows[row][Column(name)]; }
};

// A lenient reader: strtod takes "nan" and "inf" as they are and turns a cell that is no number
// into 0, and an empty last cell is dropped. Tests that care about the form of the rows call
// ExpectWholeRows as well. An empty text gives no columns and no rows.
Results ParseResults(const std::string& csv) {
    Results r;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    std::stringstream header(line);
    for (std::string cell; std::getline(header, cell, ',');) r.columns.push_back(cell);
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) row.push_back(std::strtod(cell.c_str(), nullptr));
        r.rows.push_back(row);
    }
    return r;
}

// The numbers of `"field": [[...]]` inside `"block": {...}` of a JSON text,
// row by row; null reads as NaN, true and false as 1 and 0.
std::vector<double> JsonNumbers(const std::string& json, const std::string& block, const std::string& field) {
    // This is a text search, not a parser, so it depends on the host's spacing: one blank after
    // each colon. An empty block searches from the start of the text. The quotes around the name
    // matter: a search for "gain" does not stop at "host_gain".
    std::size_t at = block.empty() ? 0 : json.find("\"" + block + "\": {");
    if (at == std::string::npos) return {};
    // The first field of that name from the block's start onwards is taken; the end of the block
    // is not looked at. Ask only for fields that the block has.
    at = json.find("\"" + field + "\": ", at);
    if (at == std::string::npos) return {};
    at = json.find('[', at);
    std::vector<double> values;
    // Counts open brackets so that the inner rows do not end the scan. For [[1, 2], [3]] the depth
    // goes 1, 2, 1, 2, 1, 0 and the result is 1, 2, 3; the shape of the matrix is lost, and tests
    // index it row by row.
    int depth = 0;
    for (std::size_t i = at; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '[') ++depth;
        if (c == ']' && --depth == 0) break;
        if (c == 'n' && json.compare(i, 4, "null") == 0) values.push_back(NAN);
        if (c == 't' && json.compare(i, 4, "true") == 0) values.push_back(1.0);
        if (c == 'f' && json.compare(i, 5, "false") == 0) values.push_back(0.0);
        if (c == '-' || (c >= '0' && c <= '9')) {
            char* end = nullptr;
            values.push_back(std::strtod(json.c_str() + i, &end));
            // Moves to the last character of the number, and the loop's own step then reaches the
            // one after it. Without this "-0.033" would be read again from each of its digits;
            // without the -1 a bracket right after the number would be skipped and the depth would
            // be wrong.
            i = static_cast<std::size_t>(end - json.c_str()) - 1;
        }
    }
    return values;
}

// Each test gets a temporary folder of its own, and the runs of one test share it. Host starts the
// program there with its output redirected, and Simulate builds on Host for tests that want only
// the numbers of a successful run.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a string it can change.
        // dir_ is set only after it succeeds, and a fatal failure in SetUp keeps GoogleTest from
        // running the test body without a folder.
        std::string pattern = (fs::temp_directory_path() / "gsi-host-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not turn a passed test into a failed one. Symbolic links are removed as links; what they
        // point to stays.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path File(const std::string& name) const { return dir_ / name; }
    fs::path Write(const std::string& name, const std::string& text) const {
        // The stream is a temporary that is closed at the end of this statement, so the text is on
        // disk before the path is returned and a run can read it at once. An existing file is
        // replaced, and NUL bytes inside the string are written like others.
        std::ofstream(File(name)) << text;
        return File(name);
    }

    // Runs gsi-host with the arguments; a run that takes more than a minute
    // is killed and counts as hung (exit code -1).
    HostRun Host(const std::vector<std::string>& args, const RunSetup& setup = {}) const {
        // Each run truncates these two files again, so tests must not use the names "stdout" and
        // "stderr" in the folder for anything else.
        const std::string out = File("stdout").string(), err = File("stderr").string();
        std::vector<std::string> argv{KVO_GSI_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t child = fork();
        if (child == 0) {
            // With an empty standard input, a host that tried to read from it would get the end of
            // file at once instead of waiting for a terminal.
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(setup.stdoutTo == RunSetup::Stdout::kFull ? "/dev/full" : out.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            // Done after dup2, which would otherwise open descriptor 1 again.
            if (setup.stdoutTo == RunSetup::Stdout::kClosed) close(1);
            // putenv keeps the pointer instead of copying the text. That works because the child's
            // copy of setup lives until execv replaces the process.
            for (const auto& variable : setup.environment) putenv(const_cast<char*>(variable.c_str()));
            // Under AddressSanitizer the host's own fault handlers are what is tested.
            if (const char* asan = std::getenv("ASAN_OPTIONS")) {
                // The caller's options are kept and these follow them, since the later setting of
                // an option wins. With the sanitizer's own handlers switched off, a crash reaches
                // the handlers the host installs, and the exit codes and messages are those of an
                // ordinary build.
                const std::string options = std::string(asan) +
                                            ":allow_user_segv_handler=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
                                            "handle_sigill=0:handle_abort=0";
                setenv("ASAN_OPTIONS", options.c_str(), 1);
            }
            if (setup.openFiles > 0) {
                // Soft and hard limit are set together, so an unprivileged host cannot raise the
                // limit again. The child's own files are already open at this point and are not
                // affected.
                const rlimit limit{static_cast<rlim_t>(setup.openFiles), static_cast<rlim_t>(setup.openFiles)};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (setup.fileSizeLimit > 0) {
                const rlimit limit{static_cast<rlim_t>(setup.fileSizeLimit), static_cast<rlim_t>(setup.fileSizeLimit)};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            // execv wants an array of pointers that ends in a null pointer. The pointers refer to
            // the strings in argv, which must therefore stay unchanged from here on.
            std::vector<char*> raw;
            raw.reserve(argv.size() + 1);
            for (auto& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            // Reached only when execv fails. _exit skips the exit handlers and the buffered output
            // that the child inherited from the test process, which would otherwise run and be
            // written twice.
            _exit(127);
        }
        const auto start = std::chrono::steady_clock::now();
        // Starts as true when there is no signal to send, so the loop below skips that check
        // altogether.
        bool signalled = setup.signal == 0;
        int status = 0;
        // Polls instead of blocking, because the same loop has to watch the output size, send the
        // signal and enforce the time limit. WNOHANG returns 0 while the child still runs and its
        // process number once it has ended.
        while (waitpid(child, &status, WNOHANG) == 0) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (!signalled) {
                std::error_code ec;
                // The child may not have created the file yet. The error code takes that case, and
                // the size counts only when it is clear.
                const auto size = fs::file_size(out, ec);
                if (elapsed >= setup.delay && (setup.watchBytes == 0 || (!ec && size >= setup.watchBytes))) {
                    kill(child, setup.signal);
                    signalled = true;
                }
            }
            if (elapsed > std::chrono::seconds(60)) {
                // SIGKILL cannot be caught, so the blocking waitpid after it returns and leaves no
                // zombie. The status then tells of a signal, the exit code becomes -1, and the
                // output so far is still returned for the failure message.
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "gsi-host hung";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        HostRun run;
        // A host that dies from SIGTERM gives -1 here. A case that expects 143 (128 + 15)
        // therefore demands that the host caught the signal, finished its work and exited by
        // itself.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFile(out);
        run.err = ReadFile(err);
        return run;
    }
    Results Simulate(const std::string& library, std::vector<std::string> options) const {
        // The subcommand and library go in front of the caller's options. The output name is
        // fixed, so a second call in the same test overwrites the first file; the Results already
        // returned are not affected.
        options.insert(options.begin(), {"simulate", library, "--quiet", "--output", File("results.csv").string()});
        const HostRun run = Host(options);
        // EXPECT rather than ASSERT, since the function returns a value. After a failed run
        // whatever rows were written are still parsed, so callers that index rows should check
        // that there are some.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return ParseResults(ReadFile(File("results.csv")));
    }

    fs::path dir_;
};

struct StepCase {
    const char* label;
    double stepTime, rtol, atol;
};

// Compares every row with the closed solution, with the step on an event of the library and
// between two events. A step that the integrator smeared over instead of stopping at would show as
// an error just after stepTime.
TEST_F(HostTest, StepResponseFollowsTheLagWithinTheTolerancesAskedFor) {
    // y = F (1 - exp(-10000 (t - ts))) with F = k_stiffness * 1 = -8; steps on
    // and between the library's events.
    const StepCase cases[] = {{"on an event, default tolerances", 0.01, 1e-6, 1e-10},
                              {"between events", 0.0123, 1e-6, 1e-10},
                              {"tight tolerances", 0.01, 1e-9, 1e-13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Results r = Simulate(kLibrary, {"--stop-time", "0.02", "--interval", "1e-5", "--rtol",
                                              Num(c.rtol), "--atol", Num(c.atol), "--input",
                                              "1=step:" + Num(c.stepTime) + ":0:1"});
        // 0.02 / 1e-5 gives 2000 intervals and so 2001 grid rows with the one at time 0; the rows
        // of events come on top.
        ASSERT_GT(r.rows.size(), 2000u);
        double worst = 0.0;
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const double t = r.At(i, "time");
            // At t equal to stepTime the second branch gives 0 too, so the row at the step itself
            // must still show the old output.
            const double exact = t < c.stepTime ? 0.0 : -8.0 * (1.0 - std::exp(-10000.0 * (t - c.stepTime)));
            // The tolerances hold per step for the state x = y / 10000; the
            // global error may grow to a few times that (measured: under 0.5 of this bound).
            const double allowed = 10.0 * (c.rtol * std::abs(exact) + 10000.0 * c.atol);
            worst = std::max(worst, std::abs(r.At(i, "y0") - exact) / allowed);
        }
        EXPECT_LE(worst, 1.0);
    }
}

TEST_F(HostTest, LongRunStopsAtEveryEventExactlyWhereTheLibraryAnnouncedIt) {
    const Results r = Simulate(kLibrary, {"--stop-time", "60", "--interval", "0.01", "--input", "1=sine:1:3"});
    long k = 0;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        // Skips the grid rows, whose event column is 0.
        if (r.At(i, "event") == 0.0) continue;
        ++k;
        // An exact comparison on purpose: event k must lie at the double nearest to the product k
        // * 0.005. Times summed up from steps of 0.005 would drift away from it in the last bits
        // long before event 12000.
        ASSERT_EQ(r.At(i, "time"), static_cast<double>(k) * 0.005) << "event " << k;
    }
    // 60 / 0.005 = 12000, so no event is lost and none is written twice, the one at the stop time
    // included.
    EXPECT_EQ(k, 12000);
    EXPECT_EQ(r.rows.back()[0], 60.0);
}

// A grid row's time is the grid's decimal time, written as such (0.00225,
// not the product of doubles 0.0022500000000000003); an event row keeps the
// time the library announced, to the last bit.
TEST_F(HostTest, GridRowsCarryTheGridsDecimalTimes) {
    struct Case { std::vector<std::string> options; double interval; int decimals; };
    // The first case gives no interval and so also fixes the host's default grid of 0.00025. The
    // third one runs past one second, where the times have an integer part as well.
    const Case cases[] = {{{}, 0.00025, 5}, {{"--interval", "0.0007"}, 0.0007, 4}, {{"--stop-time", "2.5", "--interval", "0.0013"}, 0.0013, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        std::vector<std::string> args{"simulate", kLibrary, "--quiet", "--input", "1=step:0.01"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const HostRun run = Host(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::istringstream rows(run.out);
        std::string line;
        std::getline(rows, line);
        long gridRows = 0;
        while (std::getline(rows, line)) {
            // The time is kept as text, because the number of decimals is what is tested.
            // "0.00225" has 5 and passes for an interval of 0.00025; "0.0022500000000000003" has
            // 19 and fails, though the two doubles differ only in the last bit.
            const std::string time = line.substr(0, line.find(','));
            // The column after the time is the event flag: a line that goes on with ",0," is a
            // grid row, any other is an event row and is left out.
            if (line.compare(time.size(), 3, ",0,") != 0) continue;
            ++gridRows;
            const double t = std::stod(time);
            // The nearest grid index, for example 0.00225 / 0.00025 = 9. Rounding is needed
            // because the quotient of two doubles can fall just beside the whole number.
            const double k = std::round(t / c.interval);
            // The shortest text of k * interval as a decimal: no more decimals than the interval has.
            EXPECT_LE(time.find('.') == std::string::npos ? 0 : time.size() - time.find('.') - 1, static_cast<std::size_t>(c.decimals)) << time;
            EXPECT_NEAR(t, k * c.interval, 1e-15 * std::max(1.0, t)) << time;
        }
        // Makes sure that the loop has checked something; without it a change in the row format
        // that made every line skip would pass.
        EXPECT_GT(gridRows, 20);
    }
}

// The matrices are compared exactly, the gain with a small tolerance since it comes out of a
// division. With A = -10000 and C = 10000 the gain -C A^-1 B + D equals B, which is why the same
// four numbers appear twice.
TEST_F(HostTest, LinearizeAtTheOriginGivesTheControllersMatrices) {
    const HostRun json = Host({"linearize", kLibrary, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(JsonNumbers(json.out, "A", "library"), std::vector<double>({-10000.0}));
    EXPECT_EQ(JsonNumbers(json.out, "B", "library"), std::vector<double>({0.0, -8.0, 0.0, -0.033}));
    EXPECT_EQ(JsonNumbers(json.out, "C", "library"), std::vector<double>({10000.0}));
    EXPECT_EQ(JsonNumbers(json.out, "D", "library"), std::vector<double>({0.0, 0.0, 0.0, 0.0}));
    // Eigenvalues are listed as pairs of real and imaginary part, so one real eigenvalue gives two
    // numbers.
    EXPECT_EQ(JsonNumbers(json.out, "", "eigenvalues"), std::vector<double>({-10000.0, 0.0}));
    const std::vector<double> gain = JsonNumbers(json.out, "", "gain");
    const double expected[] = {0.0, -8.0, 0.0, -0.033};
    ASSERT_EQ(gain.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(gain[i], expected[i], 1e-14) << i;
    EXPECT_NE(json.out.find("\"disagreements\": 0"), std::string::npos);

    const HostRun text = Host({"linearize", kLibrary});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // The 10 entries are 1 of A, 4 of B, 1 of C and 4 of D.
    for (const char* line : {"B = d(dx/dt)/du  (1 x 4)", "eigenvalues of A:  -10000",
                             "steady-state gain -C A^-1 B + D  (1 x 4)", "all 10 entries of the library agree"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    }
    // This fixes the column widths of the printed table too, so a change to the number format has
    // to be made here as well.
    EXPECT_NE(text.out.find("  y0               0            -8             0        -0.033\n"), std::string::npos)
        << text.out;
}

// At a state of 100 the library's own entry for input 3 comes out as exactly 0, while the host's
// estimate still finds -0.033. The test wants this reported as a disagreement, not hidden, and the
// command still ends with 0 because a flagged entry is a result and not an error.
TEST_F(HostTest, LinearizeFlagsTheEntriesTheLibraryLosesAtALargeState) {
    const HostRun run = Host({"linearize", kLibrary, "--state", "0=100", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<double> lib = JsonNumbers(run.out, "B", "library");
    const std::vector<double> host = JsonNumbers(run.out, "B", "host");
    const std::vector<double> disagree = JsonNumbers(run.out, "B", "disagree");
    ASSERT_EQ(lib.size(), 4u);
    EXPECT_EQ(lib[3], 0.0);
    EXPECT_NEAR(host[3], -0.033, 1e-4);
    EXPECT_NEAR(host[1], -8.0, 1e-3);
    // One flag per input, 1 for a disagreement: the entries of inputs 1 and 3 are flagged. Inputs
    // 0 and 2 have no effect on the state, and there both sides agree.
    EXPECT_EQ(disagree, std::vector<double>({0.0, 1.0, 0.0, 1.0}));

    // The gain of the host's own estimate beside the library's, which loses input 3.
    const std::vector<double> libraryGain = JsonNumbers(run.out, "", "gain");
    const std::vector<double> hostGain = JsonNumbers(run.out, "", "host_gain");
    ASSERT_EQ(libraryGain.size(), 4u);
    ASSERT_EQ(hostGain.size(), 4u);
    EXPECT_EQ(libraryGain[3], 0.0);
    EXPECT_NEAR(hostGain[3], -0.033, 1e-4);
    EXPECT_NEAR(hostGain[1], -8.0, 1e-3);

    const HostRun text = Host({"linearize", kLibrary, "--state", "0=100"});
    EXPECT_NE(text.out.find("B(x0, u3): library 0, host -0.03"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("steady-state gain of the host's estimate"), std::string::npos) << text.out;
    // A flagged entry never prints the same on both sides.
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
        const auto libAt = line.find(": library "), hostAt = line.find(", host ");
        if (libAt == std::string::npos || hostAt == std::string::npos) continue;
        // Cuts the two printed values out of a line: from "library 0, host -0.033" it takes "0"
        // and "-0.033". The offsets 10 and 7 are the lengths of ": library " and ", host ". The
        // host's value ends before its error bound or at the first blank.
        const std::string libraryValue = line.substr(libAt + 10, hostAt - libAt - 10);
        const std::string hostValue = line.substr(hostAt + 7, line.find(" \u00b1") - hostAt - 7);
        EXPECT_NE(libraryValue, hostValue.substr(0, hostValue.find(' '))) << line;
    }
}

// The inputs are given in both spellings, by name with a bare value and by index with a kind, so
// the result of -7 holds only if both are understood.
TEST_F(HostTest, ParameterOverridesMoveTheSteadyStateAsTheForceLawSays) {
    // F = k_stiffness u1 + c_damping u3 = -4 * 2 + 0.5 * 2 = -7.
    const Results r = Simulate(kLibrary, {"--stop-time", "0.01", "--param", "k_stiffness=-4", "--param",
                                          "c_damping=0.5", "--input", "u1=2", "--input", "3=const:2"});
    // The lag has a time constant of 1e-4 s, so after 0.01 s, a hundred of them, the output has
    // settled far below the tolerance used here.
    EXPECT_NEAR(r.rows.back()[r.Column("y0")], -7.0, 1e-5);
    // A new process shows the library's default of -8 again: an override belongs to one run and is
    // not written back to the library.
    const HostRun info = Host({"info", kLibrary});
    EXPECT_NE(info.out.find("k_stiffness              -8"), std::string::npos) << info.out;
}

TEST_F(HostTest, InputTablesInterpolateOrHoldPerColumn) {
    // The comment line and the ":hold" suffix are part of the test. Without the suffix u3 would
    // ramp from 0 to 5 like u1.
    const fs::path table = Write("table.csv", "# ramp on u1, steps on u3\ntime,u1,u3:hold\n0,0,0\n0.01,1,5\n0.02,1,-5\n");
    const Results r = Simulate(kLibrary, {"--stop-time", "0.03", "--interval", "0.0025", "--table", table.string()});
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const double t = r.At(i, "time");
        SCOPED_TRACE(t);
        // Half way to the second line, at 0.005, u1 is 0.5. After 0.01 it is 1, and past the last
        // line at 0.02 the run goes on to 0.03 with the last value held.
        EXPECT_DOUBLE_EQ(r.At(i, "u1"), t < 0.01 ? t / 0.01 : 1.0);
        // A held column takes its new value at the very time of its line: at t = 0.01 the row
        // already shows 5, not 0.
        EXPECT_EQ(r.At(i, "u3"), t < 0.01 ? 0.0 : t < 0.02 ? 5.0 : -5.0);
    }
}

// The fixture has other sizes and names than the controller, so values built into the host for the
// controller would show here.
TEST_F(HostTest, InfoDescribesAnyLibraryFromItsOwnQueries) {
    const HostRun run = Host({"info", Fixture("two_states"), "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* field : {"\"model_name\": \"fixture_two_states\"", "\"inputs\": 1", "\"outputs\": 2",
                              "\"states\": 2", "\"start_state\": [1, 0]",
                              "{\"index\": 1, \"name\": \"rate_b\", \"value\": 10}"}) {
        EXPECT_NE(run.out.find(field), std::string::npos) << field << "\n" << run.out;
    }
}

TEST_F(HostTest, TwoStateLibraryIsSizedByWhatItReports) {
    // x0 = exp(-100 t), x1 = (exp(-10 t) - exp(-100 t)) / 90 from x = (1, 0).
    const Results r = Simulate(Fixture("two_states"), {"--stop-time", "0.2", "--rtol", "1e-8", "--atol", "1e-12"});
    // Fixes the order of the columns: time and event flag, then inputs, states and outputs, each
    // group as long as the library reports.
    ASSERT_EQ(r.columns, std::vector<std::string>({"time", "event", "u0", "x0", "x1", "y0", "y1"}));
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const double t = r.At(i, "time");
        const double x0 = std::exp(-100.0 * t), x1 = (std::exp(-10.0 * t) - x0) / 90.0;
        // The outputs are the states in reverse order, y0 = x1 and y1 = x0. A host that mixed up
        // the two indices would pass with a library of one state but not here.
        EXPECT_NEAR(r.At(i, "y1"), x0, 1e-6) << t;
        EXPECT_NEAR(r.At(i, "y0"), x1, 1e-7) << t;
    }
    EXPECT_EQ(r.rows.back()[r.Column("event")], 1.0);  // 0.2 = 20 events of 0.01

    const HostRun lin = Host({"linearize", Fixture("two_states"), "--json"});
    // Row by row: x0' = -100 x0 and x1' = x0 - 10 x1. A transposed matrix would put the 1 in the
    // second place instead of the third.
    EXPECT_EQ(JsonNumbers(lin.out, "A", "library"), std::vector<double>({-100.0, 0.0, 1.0, -10.0}));
    EXPECT_EQ(JsonNumbers(lin.out, "A", "disagree"), std::vector<double>({0.0, 0.0, 0.0, 0.0}));
    const std::vector<double> eigenvalues = JsonNumbers(lin.out, "", "eigenvalues");
    ASSERT_EQ(eigenvalues.size(), 4u);
    EXPECT_NEAR(eigenvalues[0], -100.0, 1e-12);
    EXPECT_NEAR(eigenvalues[2], -10.0, 1e-12);
    EXPECT_EQ(eigenvalues[1], 0.0);
    EXPECT_EQ(eigenvalues[3], 0.0);
    // At rest x0 = u / 100 and x1 = x0 / 10, which gives the two gains in the order of the
    // outputs.
    const std::vector<double> gain = JsonNumbers(lin.out, "", "gain");  // y0 = x1 = u / 1000, y1 = x0 = u / 100
    ASSERT_EQ(gain.size(), 2u);
    EXPECT_NEAR(gain[0], 0.001, 1e-15);
    EXPECT_NEAR(gain[1], 0.01, 1e-15);
}

TEST_F(HostTest, RestartRequestedByTheStateCheckReloadsTheLibrarysStates) {
    // x' = 1; the fixture resets its state above 0.0123 and asks for a restart,
    // which the host takes at the next event: at 0.015, 0.03, 0.045, ...
    const Results r = Simulate(Fixture("restart"), {"--stop-time", "0.05", "--interval", "0.001"});
    std::vector<double> restarts;
    double lastRestart = 0.0;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const double t = r.At(i, "time");
        if (r.At(i, "event") == 2.0) restarts.push_back(t);
        // Checked before lastRestart moves on, because the row of a restart still shows the state
        // before it: at 0.015 the state is 0.015, and the next row counts from 0 again. Swapping
        // these two lines would make every restart row fail.
        EXPECT_NEAR(r.At(i, "x0"), t - lastRestart, 1e-9) << t;
        if (r.At(i, "event") == 2.0) lastRestart = t;
    }
    // After the restart at 0.015 the state passes 0.0123 again at 0.0273, and the next event after
    // that is at 0.03. Compared exactly, as restarts take place at announced event times.
    EXPECT_EQ(restarts, std::vector<double>({0.015, 0.03, 0.045}));
}

TEST_F(HostTest, PlotsDrawOutputsAndInputsWithLabelledAxes) {
    const HostRun png = Host({"simulate", kLibrary, "--quiet", "-o", File("r.csv").string(), "--input", "1=step:0.01",
                              "--plot", File("r.png").string()});
    ASSERT_EQ(png.exitCode, 0) << png.err;
    // The first bytes of the PNG signature, enough to tell an image from an error text or an empty
    // file.
    EXPECT_EQ(ReadFile(File("r.png")).substr(0, 4), "\x89PNG");
    // Results on standard output: the plot reads a temporary copy.
    const HostRun svg = Host({"simulate", kLibrary, "--quiet", "--input", "3=sine:2:10", "--plot", File("r.svg").string()});
    ASSERT_EQ(svg.exitCode, 0) << svg.err;
    // The CSV must still arrive on standard output, unmixed with what the plot needs.
    EXPECT_EQ(svg.out.substr(0, 10), "time,event");
    const std::string image = ReadFile(File("r.svg"));
    for (const char* text : {"<svg", "time [s]", "output: y0", "input: u3", "u0, u1, u2 stay at 0"}) {
        EXPECT_NE(image.find(text), std::string::npos) << text;
    }
    // Inputs of very different sizes: each group on a panel and axis of its
    // own, every axis naming its signals, every curve in a colour of its own.
    const HostRun mixed = Host({"simulate", kLibrary, "--quiet", "--input", "1=step:0.01", "--input", "3=sine:100:20",
                                "--input", "2=0.5", "-o", File("m.csv").string(), "--plot", File("m.svg").string()});
    ASSERT_EQ(mixed.exitCode, 0) << mixed.err;
    const std::string panels = ReadFile(File("m.svg"));
    for (const char* text : {"output: y0", "input: u3", "inputs: u1, u2", "u0 stays at 0"}) {
        EXPECT_NE(panels.find(text), std::string::npos) << text;
    }
    // The second group of inputs gets a panel of its own and not a second axis within the same
    // panel.
    EXPECT_EQ(panels.find("right axis"), std::string::npos);
    std::set<std::string> colours;
    // Matches the colour of a stroke as rgb(...) or as #rrggbb, in either kind of quotes; the
    // group in the middle is the colour alone. The set then counts each colour once however many
    // lines use it.
    const std::regex stroke(R"(stroke=['"](rgb\([^)]*\)|#[0-9a-fA-F]{6})['"])");
    for (auto it = std::sregex_iterator(panels.begin(), panels.end(), stroke); it != std::sregex_iterator(); ++it) colours.insert((*it)[1]);
    // Strokes of axes and grid lines count too, so this is a lower bound for the picture and no
    // exact number of curves.
    EXPECT_GE(colours.size(), 4U) << "y0, u1, u2 and u3 drawn in fewer colours";
}

// A study's plot shows what its runs are: a grid each quantity against its
// variable, a line per value of the other; random draws a histogram of
// fixed-width bins with its count of runs. Without gnuplot the results are
// still written.
TEST_F(HostTest, StudyPlotsShowGridsAsLinesAndDrawsAsHistograms) {
    // The names in ${...} are filled from "vary". Three amplitudes and two sines make six runs,
    // drawn as one line over the amplitude for each of sine=0 and sine=10.
    const std::string grid = Write("grid.json", std::string("{\"library\": \"") + kLibrary + R"(", "stop_time": 0.05,
        "inputs": {"1": "step:0.01:0:${amplitude}", "3": "sine:${sine}:50"},
        "vary": {"amplitude": {"grid": [0.5, 1, 2]}, "sine": {"grid": [0, 10]}}, "keep": ["final", "min"]})").string();
    const HostRun lines = Host({"sweep", grid, "-o", File("grid.h5").string(), "--quiet", "--plot", File("grid.svg").string()});
    ASSERT_EQ(lines.exitCode, 0) << lines.err;
    const std::string gridImage = ReadFile(File("grid.svg"));
    for (const char* text : {"y0.final against amplitude", "y0.min against amplitude", "sine=0", "sine=10", ">amplitude<"}) {
        EXPECT_NE(gridImage.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(gridImage.find("bins of"), std::string::npos);

    // The fixed seed makes the 40 draws the same on each run of the test, so the text of the
    // histogram can be compared.
    const std::string draws = Write("draws.json", std::string("{\"library\": \"") + kLibrary + R"(", "stop_time": 0.05,
        "inputs": {"1": "step:0.01:0:1"}, "vary": {"k_stiffness": {"uniform": [-5, -3]}}, "runs": 40, "seed": 3,
        "keep": ["final", "settling"]})").string();
    const HostRun histogram = Host({"sweep", draws, "-o", File("draws.h5").string(), "--quiet", "--plot", File("draws.svg").string()});
    ASSERT_EQ(histogram.exitCode, 0) << histogram.err;
    const std::string drawsImage = ReadFile(File("draws.svg"));
    // With an input step of 1 the final output equals the drawn stiffness, which lies between -5
    // and -3. The 40 values span a little less than 2, and 20 bins over that span are a little
    // under 0.1 wide, hence 0.09 and further digits.
    EXPECT_TRUE(std::regex_search(drawsImage, std::regex(R"(y0\.final: 40 runs in 20 bins of 0\.09\d*<)")));
    // Every run settles as fast after its step: one value, one bar.
    EXPECT_NE(drawsImage.find("y0.settling: all 40 runs at "), std::string::npos);

    // PATH names a folder that does not exist, so gnuplot cannot be found. The host itself still
    // starts, because execv gets its full path and does not search PATH.
    const HostRun missing = Host({"sweep", grid, "-o", File("kept.h5").string(), "--quiet", "--plot", File("kept.svg").string()},
                                 RunSetup{.environment = {"PATH=" + File("no_gnuplot").string()}});
    EXPECT_EQ(missing.exitCode, 6) << missing.err;
    EXPECT_NE(missing.err.find("gnuplot is not installed"), std::string::npos) << missing.err;
    // The study leaves a CSV beside the HDF5 file for plotting, and both must survive the failed
    // plot.
    EXPECT_TRUE(fs::exists(File("kept.h5")) && fs::exists(File("kept.csv")));
    EXPECT_FALSE(fs::exists(File("kept.svg")));
}

// One row of a table of failing commands. The message is only a part of what must appear on
// standard error, so the text around it may change; environment is empty where a case needs
// nothing special.
struct ErrorCase {
    const char* label;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
    std::vector<std::string> environment;
};

TEST_F(HostTest, EveryErrorEndsWithItsMessageAndExitCode) {
    const fs::path badNumber = Write("bad_number.csv", "time,u1\n0,0\n0.1,abc\n");
    const fs::path shortRow = Write("short_row.csv", "time,u1,u3\n0,0,0\n0.1,1\n");
    const fs::path backwards = Write("backwards.csv", "time,u1\n0,0\n0.2,1\n0.1,2\n");
    const fs::path notALibrary = Write("not_a_library.so", "plain text\n");
    // An existing but empty folder, used as PATH by the case without gnuplot.
    fs::create_directory(File("empty_path"));
    const std::string out = File("out.csv").string();
    // A valid study, so the sweep cases that use it fail because of their options and not because
    // of the study.
    const std::string study = Write("study.json", std::string("{\"library\": \"") + kLibrary + "\", \"stop_time\": 0.1}").string();
    const std::string results = File("results.h5").string();
    // In these cases, 2 stands for a mistake in the command or its input files, 3 for a library
    // that cannot be used or misbehaves, 4 for a stop asked for by the model, 5 for the integrator
    // and 6 for output that cannot be written or drawn.
    const ErrorCase cases[] = {
        {"no such file", {"info", File("absent.so").string()}, 3, "no such file", {}},
        {"not a shared library", {"info", notALibrary.string()}, 2, "it is a text file, not a library", {}},
        {"not a GSI library", {"simulate", Fixture("missing_export")}, 3, "missing export GSI_GetPartials", {}},
        {"unknown command", {"run", kLibrary}, 2, "unknown command 'run'", {}},
        {"unknown option", {"simulate", kLibrary, "--speed", "2"}, 2, "not expected: 2 --speed", {}},
        {"check: an option twice", {"check", kLibrary, "--json", "--json"}, 2, "--json: may be given once", {}},
        {"sweep: an option twice", {"sweep", study, "-o", results, "--jobs", "1", "--jobs", "2"}, 2, "--jobs: may be given once", {}},
        {"sweep: no study", {"sweep", File("absent.json").string(), "-o", results}, 2, "cannot read the study", {}},
        {"sweep: results not HDF5", {"sweep", study, "-o", out}, 2, "must end in .h5", {}},
        {"sweep: a Slurm option alone", {"sweep", study, "-o", results, "--partition", "p"}, 2, "--partition needs --slurm", {}},
        {"missing value", {"simulate", kLibrary, "--stop-time"}, 2, "--stop-time: 1 required X missing", {}},
        {"bad number", {"simulate", kLibrary, "--stop-time", "soon"}, 2, "--stop-time: 'soon' is not a number", {}},
        {"negative tolerance", {"simulate", kLibrary, "--rtol", "-1"}, 2, "--rtol: '-1' must be greater than zero", {}},
        {"bad signal", {"simulate", kLibrary, "--input", "1=wave:3"}, 2, "unknown signal kind 'wave'", {}},
        {"bad step", {"simulate", kLibrary, "--input", "1=step:0.1:2"}, 2, "does not match step:TIME[:FROM:TO]", {}},
        {"input twice", {"simulate", kLibrary, "--input", "1=1", "--input", "1=2"}, 2, "input 1 is already given", {}},
        {"input index beyond the count", {"simulate", kLibrary, "--input", "4=1"}, 2,
         "input index 4 is beyond the library's 4 inputs (indices 0 to 3)", {}},
        {"state index beyond the count", {"linearize", kLibrary, "--state", "1=0"}, 2,
         "state index 1 is beyond the library's 1 states", {}},
        {"unknown parameter", {"simulate", kLibrary, "--param", "stiffness=1"}, 2,
         "unknown parameter 'stiffness'; the library's parameters are: c_damping, k_stiffness", {}},
        {"bad parameter value", {"linearize", kLibrary, "--param", "c_damping=x"}, 2, "--param c_damping: 'x'", {}},
        {"table: bad number", {"simulate", kLibrary, "--table", badNumber.string()}, 2,
         badNumber.string() + ":3, column 2: 'abc' is not a number", {}},
        {"table: short row", {"simulate", kLibrary, "--table", shortRow.string()}, 2,
         shortRow.string() + ":3: expected 3 columns, found 2", {}},
        {"table: time backwards", {"simulate", kLibrary, "--table", backwards.string()}, 2,
         backwards.string() + ":4, column 1: time 0.1 does not come after", {}},
        {"table: index beyond the count", {"simulate", Fixture("two_states"), "--table", shortRow.string()}, 2,
         "input index 1 is beyond the library's 1 inputs", {}},
        {"stop requested by the model", {"simulate", Fixture("stop_request"), "-o", out}, 4,
         "the model asked to stop at t = 0.05 (GSI_GetException: code 3, \"fixture stop at 0.05\")", {}},
        {"library announces no progress", {"simulate", Fixture("stalled_schedule"), "-o", out}, 3,
         "GSI_DeltaT at t = 0.02 announced dt = 0: the next event must lie ahead", {}},
        {"integrator failure", {"simulate", kLibrary, "--max-steps", "2", "--input", "1=1", "-o", out}, 5,
         "CVode returned CV_TOO_MUCH_WORK (-1): CVODE CVode: At t = ", {}},
        {"plot file kind", {"simulate", kLibrary, "--plot", "results.jpg"}, 2, "must end in .svg or .png", {}},
        {"gnuplot missing", {"simulate", kLibrary, "-o", out, "--plot", File("p.svg").string()}, 6,
         "gnuplot is not installed (Debian: apt-get install gnuplot-nox); the results are written to " + out, {"PATH=" + File("empty_path").string()}},
        {"unwritable output", {"simulate", kLibrary, "-o", File("no/such/dir.csv").string()}, 6,
         "cannot write results to " + File("no/such/dir.csv").string() + ": No such file or directory", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RunSetup setup;
        setup.environment = c.environment;
        const HostRun run = Host(c.args, setup);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// A slip gets a way out: a misspelt word its nearest spelling, a file of
// another kind its name and the subcommand that takes it, a signal the form
// it should have.
TEST_F(HostTest, EveryMistakeNamesItsWayOut) {
    // The leading blanks are deliberate: the JSON must be recognised from its first character that
    // is no blank. The library it names need not exist, since the file is refused as a library
    // before anything reads its content.
    const std::string study = Write("study.json", "  {\"library\": \"x.so\"}\n").string();
    // The length 4 and the added zero bytes make a 64-byte file that starts with the ZIP signature
    // but holds no archive, so only the start of the file can lead to the message.
    const std::string fmu = Write("model.fmu", std::string("PK\x03\x04", 4) + std::string(60, '\0')).string();
    const std::string table = Write("inputs.csv", "time,u1\n0,1\n").string();
    const std::string trace = Write("run.trace", std::string("KVOTRACE") + std::string(56, '\0')).string();
    const std::string empty = Write("empty.so", "").string();
    const std::string notes = Write("README.md", "# Notes\n\nplain text\n").string();
    // An ELF header of an i386 shared object.
    std::string elf32(64, '\0');
    // The literal is split because "E" is a hexadecimal digit: written in one piece, the escape
    // would run on into the letters of "ELF".
    elf32.replace(0, 4, "\x7f" "ELF");
    // Set in order: 32-bit class, little-endian data, ELF version 1, type shared object and
    // machine i386. The two-byte fields at 16 and 18 have their low byte first, and their high
    // bytes stay zero.
    elf32[4] = 1; elf32[5] = 1; elf32[6] = 1; elf32[16] = 3; elf32[18] = 3;
    const std::string i386 = Write("i386.so", elf32).string();
    const ErrorCase cases[] = {
        {"a misspelt option", {"simulate", kLibrary, "--stop-tme", "1"}, 2, "did you mean '--stop-time'?", {}},
        {"a misspelt option with its value", {"linearize", kLibrary, "--tmie=1"}, 2, "did you mean '--time'?", {}},
        {"a misspelt command", {"simulat", kLibrary}, 2, "unknown command 'simulat'; did you mean 'simulate'?", {}},
        {"a study as the library", {"simulate", study}, 2, "it is a JSON file (a study?), not a library: gsi-host sweep", {}},
        {"an FMU as the library", {"info", fmu}, 2, "it is a ZIP archive (an FMU?)", {}},
        {"a table as the library", {"linearize", table}, 2, "it is a CSV table, not a library: gsi-host simulate LIBRARY --table", {}},
        {"a trace as the library", {"info", trace}, 2, "a trace of the gsi_trace proxy, not a library: gsi-host trace show", {}},
        {"an empty file", {"info", empty}, 2, "it is an empty file, not a library", {}},
        {"a text to check", {"check", notes}, 2, "cannot check " + notes + ": it is a text file, not a library", {}},
        {"an ELF of another machine", {"info", i386}, 3, "which this host cannot load: it loads x86-64 Linux libraries", {}},
        {"a kind without its values", {"simulate", kLibrary, "--input", "u1=step"}, 2, "'step' does not match step:TIME[:FROM:TO]", {}},
        {"a bad value of a kind", {"simulate", kLibrary, "--input", "1=sine:a:5"}, 2,
         "amplitude (sine:AMPLITUDE:FREQUENCY_HZ[:PHASE_DEG[:OFFSET]]): 'a' is not a number", {}},
        {"neither number nor kind", {"simulate", kLibrary, "--input", "1=high"}, 2,
         "'high' is not a number (use VALUE, const:VALUE, step:TIME[:FROM:TO]", {}},
        {"an FMU by another name", {"fmu", kLibrary, "-o", File("model.zip").string()}, 2, "'" + File("model.zip").string() + "' must end in .fmu", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const HostRun run = Host(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // The wrong suffix must be refused before any output is created.
    EXPECT_FALSE(fs::exists(File("model.zip")));
}

// One table of exit codes: every subcommand's --help ends with the same
// list, and host/README.md's table has a row for each code it names.
TEST_F(HostTest, EveryHelpAndTheReadmeShowTheOneTableOfExitCodes) {
    const HostRun top = Host({"--help"});
    ASSERT_EQ(top.exitCode, 0) << top.err;
    const std::size_t at = top.out.find("exit codes:");
    ASSERT_NE(at, std::string::npos) << top.out;
    // Everything from the heading to the end of the text is compared as one piece, so nothing may
    // follow the table in the top-level help unless the subcommands print it too.
    const std::string footer = top.out.substr(at);
    const std::vector<std::vector<std::string>> commands = {
        {"info"}, {"simulate"}, {"linearize"}, {"trace"}, {"trace", "show"}, {"trace", "stats"},
        {"trace", "lint"}, {"replay"}, {"check"}, {"fmu"}, {"sweep"}};
    // Each command is copied, not referenced, because "--help" is appended to it and the table is
    // const.
    for (std::vector<std::string> command : commands) {
        SCOPED_TRACE(command.back());
        command.emplace_back("--help");
        const HostRun help = Host(command);
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_NE(help.out.find(footer), std::string::npos) << help.out;
        // The parser's own marks stay out of the help: no validator name
        // after the form, no default glued to it, no type of a positional.
        for (const char* artefact : {"FILE:FILE", " X=", " N=", "|3=", "TEXT REQUIRED"}) {
            EXPECT_EQ(help.out.find(artefact), std::string::npos) << artefact << " in " << help.out;
        }
    }
    // "0 success; 1 findings: ...; ...; 128 + N ..." against the README's "| 1 | ..." rows.
    const std::string readme = ReadFile(KVO_HOST_README);
    // A code is a number after ": ", "; " or the indent of a new line, followed by a blank. From
    // "exit codes: 0 success; 1 findings" it takes 0 and 1, and "128 + N" is taken as a whole, to
    // be looked up in the README in just that form.
    const std::regex code(R"((?:: |; |\n  )(\d+(?: \+ N)?) )");
    int listed = 0;
    for (auto it = std::sregex_iterator(footer.begin(), footer.end(), code); it != std::sregex_iterator(); ++it) {
        ++listed;
        EXPECT_NE(readme.find("\n| " + (*it)[1].str() + " |"), std::string::npos) << "no README row for " << (*it)[1];
    }
    // Guards the loop above: if the layout of the help changed so that the pattern matched
    // nothing, no row would be looked up and the test would pass without this line.
    EXPECT_GE(listed, 10) << footer;
    EXPECT_NE(readme.find("\n| 1 | findings"), std::string::npos);
    EXPECT_NE(readme.find("\n| 70 | internal error"), std::string::npos);
}

// The summary's CVODE counts cover the whole run: an input step from 0 to 0
// restarts the integrator but adds no work, and must not hide the steps before it.
TEST_F(HostTest, SummaryCountsStepsOverEveryIntegratorRestart) {
    // Runs without --quiet, since the count is read from the summary on standard error. The 12 is
    // the length of "CVODE steps ". If the summary lacks these words the result is -1, which fails
    // the comparison with 100 below.
    const auto steps = [this](std::vector<std::string> extra) {
        std::vector<std::string> args{"simulate", kLibrary, "-o", File("r.csv").string(), "--input", "1=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        const HostRun run = Host(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const auto at = run.err.find("CVODE steps ");
        return at == std::string::npos ? -1L : std::strtol(run.err.c_str() + at + 12, nullptr, 10);
    };
    const long plain = steps({});
    const long restarted = steps({"--input", "3=step:0.1:0:0"});
    EXPECT_GT(plain, 100);
    // A count taken only from the last restart would cover just the time after 0.1 and fall below
    // that of the plain run.
    EXPECT_GE(restarted, plain);
}

TEST_F(HostTest, StoppedRunKeepsTheRowsUpToTheStop) {
    const HostRun run = Host({"simulate", Fixture("stop_request"), "--quiet", "--interval", "0.01"});
    EXPECT_EQ(run.exitCode, 4);
    const Results r = ParseResults(run.out);
    ASSERT_FALSE(r.rows.empty());
    // The row at the stop is written before the host ends with 4, and it carries the time of the
    // event at which the model asked to stop.
    EXPECT_EQ(r.rows.back()[0], 0.05);
    EXPECT_NEAR(r.rows.back()[r.Column("x0")], 0.05, 1e-9);
}

// Every line of a results CSV is whole: it ends in a newline and holds the
// header's number of fields, each a number read to its end.
void ExpectWholeRows(const std::string& csv) {
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.back(), '\n');
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    const auto fields = std::count(line.begin(), line.end(), ',') + 1;
    long rows = 0;
    while (std::getline(in, line)) {
        ++rows;
        // The commas are counted on the line itself, because reading cell by cell drops an empty
        // last one: "1,2," has three fields but gives two cells.
        ASSERT_EQ(std::count(line.begin(), line.end(), ',') + 1, fields) << "row " << rows << ": " << line;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            char* end = nullptr;
            std::strtod(cell.c_str(), &end);
            // strtod must stop at the end of the cell, so "1.5x" fails. An empty cell needs the
            // separate check, since strtod stops at once at its end. The texts "nan" and "inf"
            // count as numbers.
            ASSERT_TRUE(!cell.empty() && *end == '\0') << "row " << rows << ": " << line;
        }
    }
    EXPECT_GT(rows, 0);
}

// Like ErrorCase, with a full RunSetup and an optional further check on the finished run. An empty
// message is found in any text, so cases that expect success pass that comparison whatever
// standard error holds.
struct HostileCase {
    const char* label;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
    RunSetup setup;
    std::function<void(const HostRun&)> check;
};

// Hostile input of every kind: each ends with its exit code and message, no
// hang, and no file lost (the library, a table and an earlier result are
// byte for byte as before, and no temporary file is left beside them).
TEST_F(HostTest, HostileInputEndsWithItsExitCodeAndLosesNoFile) {
    const fs::path lib = File("lib.so"), table = File("table.csv"), old = File("old.csv"), out = File("out.csv");
    // The cases name the library as an output file, so they work on a copy; a host that did write
    // to it would not destroy the built library for other tests.
    fs::copy_file(kLibrary, lib);
    Write("table.csv", "time,u1\n0,0\n1,1\n");
    Write("old.csv", "results of an earlier run\n");
    fs::create_symlink(lib, File("link.so"));
    fs::create_symlink(File("nowhere.csv"), File("dangling.csv"));
    fs::create_directory(File("tmp"));
    mkfifo(File("fifo").c_str(), 0600);
    // The names a host might guess for a temporary file, planted as links to an earlier result.
    for (int pid = getpid(); pid < getpid() + 3000; ++pid) {
        fs::create_symlink(old, File("tmp") / ("gsi-host-" + std::to_string(pid) + ".csv"));
    }
    // Taken before the first run. Each case is compared with these copies, so damage is reported
    // under the case that did it.
    const std::string precious[] = {ReadFile(lib), ReadFile(table), ReadFile(old)};
    const std::string faulty = Fixture("faulty");
    const auto env = [](std::vector<std::string> variables) {
        RunSetup setup;
        setup.environment = std::move(variables);
        return setup;
    };
    const auto stdoutTo = [](RunSetup::Stdout where) {
        RunSetup setup;
        setup.stdoutTo = where;
        return setup;
    };
    RunSetup fileLimit;  // room for the library's copy, not for a minute of results
    fileLimit.fileSizeLimit = static_cast<long>(fs::file_size(lib)) + 65536;
    RunSetup termLongRun;  // SIGTERM once a megabyte of rows is out
    termLongRun.signal = SIGTERM;
    // 1 << 20 is 1048576 bytes. Waiting for output rather than for a time makes sure, on a slow
    // machine too, that the signal falls into the writing of rows.
    termLongRun.watchBytes = 1 << 20;
    RunSetup intInHang = env({"FIXTURE_HANG=1"});
    intInHang.signal = SIGINT;
    // Nothing in the output shows when the hang begins, so the signal is sent after a second,
    // which leaves the host time to load the library and reach the call.
    intInHang.delay = std::chrono::milliseconds(1000);
    const auto wholeRowsIn = [](const fs::path& file, double lastTime) {
        // The inner function keeps copies of the file name and the time, because it is called long
        // after wholeRowsIn has returned.
        return [file, lastTime](const HostRun&) {
            const std::string csv = ReadFile(file);
            ExpectWholeRows(csv);
            const Results r = ParseResults(csv);
            ASSERT_FALSE(r.rows.empty());
            // Rows up to the failure must be on disk: in the cases with 0.01 the call fails at
            // that time, and the row there is still the last one written.
            EXPECT_EQ(r.rows.back()[0], lastTime);
        };
    };
    // A file name with line breaks around a gnuplot command. If the name reached gnuplot unquoted,
    // the middle line would run as a command and print X.
    const std::string plotName = File("p\nprint \"X\"\n.png").string();

    const HostileCase cases[] = {
        // Files
        {"output is the library", {"simulate", lib, "-o", lib}, 2, "is the same file as LIBRARY", {}, {}},
        {"output is the table, spelled otherwise", {"simulate", lib, "--table", table, "-o", (dir_ / "." / "table.csv").string()},
         2, "is the same file as --table", {}, {}},
        {"output is a link to the library", {"simulate", lib, "-o", File("link.so")}, 2, "is the same file as LIBRARY", {}, {}},
        {"output is the plot", {"simulate", lib, "-o", File("r.png"), "--plot", File("r.png")}, 2, "name the same file", {}, {}},
        {"output under a file", {"simulate", lib, "-o", (table / "x.csv").string()}, 6, "Not a directory", {}, {}},
        {"output is a directory", {"simulate", lib, "-o", dir_.string()}, 6, "it is a directory", {}, {}},
        {"output is a FIFO nobody reads", {"simulate", lib, "-o", File("fifo")}, 6, "no process reads from it", {}, {}},
        {"library is a FIFO", {"info", File("fifo")}, 3, "not a regular file", {}, {}},
        {"table is a FIFO", {"simulate", lib, "--table", File("fifo")}, 2, "not a regular file", {}, {}},
        {"disk full on an existing result", {"simulate", lib, "--quiet", "-o", old, "--stop-time", "60", "--interval", "0.0005"}, 6,
         "cannot write results to " + old.string() + ": File too large", fileLimit, {}},
        {"planted links in the temporary folder",
         {"simulate", lib, "--quiet", "--plot", File("planted.svg")}, 0, "", env({"TMPDIR=" + File("tmp").string()}),
         [this](const HostRun& run) {
             EXPECT_EQ(run.out.substr(0, 10), "time,event");
             // The closing tag shows that the whole picture was written and not only its
             // beginning.
             EXPECT_NE(ReadFile(File("planted.svg")).find("</svg>"), std::string::npos);
         }},
        {"plot into a missing folder", {"simulate", lib, "-o", File("never.csv"), "--plot", File("none/p.png")}, 6,
         "cannot write the plot to " + File("none/p.png").string() + ": No such file or directory", {},
         [this](const HostRun&) { EXPECT_FALSE(fs::exists(File("never.csv"))) << "the run went ahead"; }},
        {"plot name with gnuplot commands", {"simulate", lib, "--quiet", "-o", out, "--plot", plotName}, 0, "", {},
         [plotName](const HostRun& run) {
             EXPECT_EQ(ReadFile(plotName).substr(0, 4), "\x89PNG");
             // gnuplot's print writes to standard error, so an X there would mean that part of the
             // file name was executed.
             EXPECT_EQ(run.err.find('X'), std::string::npos) << run.err;
             EXPECT_TRUE(run.out.empty());
         }},
        {"output is a link to nothing", {"simulate", lib, "-o", File("dangling.csv")}, 6,
         "it is a symbolic link to a file that does not exist", {},
         [this](const HostRun&) { EXPECT_FALSE(fs::exists(File("nowhere.csv"))); }},
        {"library prints to standard output", {"simulate", faulty, "--quiet"}, 0, "library noise",
         env({"FIXTURE_PRINT=1"}), [](const HostRun& run) { ExpectWholeRows(run.out); }},
        // Standard output that cannot be written
        {"info onto a full device", {"info", lib}, 6, "cannot write to standard output: No space left on device",
         stdoutTo(RunSetup::Stdout::kFull), {}},
        {"linearize --json onto a full device", {"linearize", lib, "--json"}, 6, "No space left on device",
         stdoutTo(RunSetup::Stdout::kFull), {}},
        {"--help onto a full device", {"--help"}, 6, "No space left on device", stdoutTo(RunSetup::Stdout::kFull), {}},
        {"results onto a full device", {"simulate", lib, "--quiet"}, 6,
         "cannot write results to standard output: No space left on device", stdoutTo(RunSetup::Stdout::kFull), {}},
        {"info onto a closed output", {"info", lib}, 6, "Bad file descriptor", stdoutTo(RunSetup::Stdout::kClosed), {}},
        {"simulate --help onto a closed output", {"simulate", "--help"}, 6, "Bad file descriptor",
         stdoutTo(RunSetup::Stdout::kClosed), {}},
        // Libraries that report impossible sizes or fail a call
        {"huge input count", {"info", faulty}, 3, "GSI_GetNumU reported 2147483647", env({"FIXTURE_HUGE=GSI_GetNumU"}), {}},
        {"huge state count", {"simulate", faulty}, 3, "GSI_GetNumX reported 2147483647", env({"FIXTURE_HUGE=GSI_GetNumX"}), {}},
        {"GSI_GetDX fails", {"simulate", faulty, "-o", out}, 3, "GSI_GetDX failed with status 1 at t = 0.01",
         env({"FIXTURE_FAIL=GSI_GetDX"}), wholeRowsIn(out, 0.01)},
        {"GSI_DeltaT fails", {"simulate", faulty, "-o", out}, 3, "GSI_DeltaT failed with status 1 at t = 0.01",
         env({"FIXTURE_FAIL=GSI_DeltaT"}), {}},
        {"GSI_GetSensorTrigger fails", {"simulate", faulty, "-o", out}, 3, "GSI_GetSensorTrigger failed with status 1",
         env({"FIXTURE_FAIL=GSI_GetSensorTrigger"}), {}},
        {"GSI_GetUserAction fails", {"simulate", faulty, "-o", out}, 3, "GSI_GetUserAction failed with status 1",
         env({"FIXTURE_FAIL=GSI_GetUserAction"}), {}},
        {"GSI_GetX fails at a restart", {"simulate", faulty, "-o", out}, 3,
         "GSI_GetX failed with status 1 at t = 0.01 after a restart", env({"FIXTURE_FAIL=GSI_GetX"}), {}},
        {"GSI_GetParameters fails", {"simulate", faulty, "--param", "slope=2"}, 3, "GSI_GetParameters failed with status 1",
         env({"FIXTURE_FAIL=GSI_GetParameters"}), {}},
        {"GSI_GetPartials fails", {"linearize", faulty}, 3, "GSI_GetPartials failed with status 1 for matrix A",
         env({"FIXTURE_FAIL=GSI_GetPartials"}), [](const HostRun& run) { EXPECT_TRUE(run.out.empty()); }},
        // Time that does not advance
        {"dt too small to move time", {"simulate", faulty, "-o", out}, 3,
         "GSI_DeltaT at t = 0.01 announced dt = 1e-20, too small to move time on (t + dt == t)",
         env({"FIXTURE_DT=1e-20"}), wholeRowsIn(out, 0.01)},
        {"event storm", {"simulate", faulty, "-o", out}, 3, "event storm: GSI_DeltaT announced 1000 events in a row",
         env({"FIXTURE_DT=1e-14"}), {}},
        {"dt not a number", {"simulate", faulty, "-o", out}, 3, "announced dt = nan: the next event must lie ahead",
         env({"FIXTURE_DT=nan"}), {}},
        // Crashes and signals
        {"library segfaults", {"simulate", faulty, "-o", out}, 3, "the library crashed with SIGSEGV in GSI_GetDX",
         env({"FIXTURE_CRASH=segv"}), wholeRowsIn(out, 0.01)},
        {"library aborts", {"simulate", faulty, "-o", out}, 3, "the library crashed with SIGABRT in GSI_GetDX",
         env({"FIXTURE_CRASH=abort"}), wholeRowsIn(out, 0.01)},
        {"library calls exit", {"simulate", faulty, "-o", out}, 3, "the library ended the process in GSI_GetDX",
         env({"FIXTURE_CRASH=exit"}), wholeRowsIn(out, 0.01)},
        {"SIGTERM during a long run", {"simulate", lib, "--quiet", "--stop-time", "1e5", "--interval", "0.001"}, 143,
         "interrupted by SIGTERM at t = ", termLongRun, [](const HostRun& run) { ExpectWholeRows(run.out); }},
        {"SIGINT inside a library call that never returns", {"simulate", faulty, "-o", out}, 130,
         "interrupted by SIGINT in a call of GSI_GetDX", intInHang, wholeRowsIn(out, 0.01)},
        // Numbers that are not numbers
        {"NaN outputs", {"simulate", faulty, "-o", out}, 0, "warning: y0 is NaN or infinite in 961 of 1001 rows",
         env({"FIXTURE_NAN=y"}), [](const HostRun& run) { EXPECT_NE(run.err.find("min 0, max 0.00975"), std::string::npos); }},
        {"NaN state after a restart", {"simulate", faulty, "-o", out}, 3,
         "GSI_GetX returned x0 = nan at t = 0.02 after a restart", env({"FIXTURE_NAN=x"}), {}},
        {"text longer than any buffer", {"info", faulty}, 3, "the library crashed with SIGSEGV in GSI_GetModelName",
         env({"FIXTURE_TEXT=long"}), {}},
        {"texts with control characters and bytes that are not UTF-8", {"info", faulty}, 0, "", env({"FIXTURE_TEXT=1"}),
         [](const HostRun& run) {
             // The text output shows control characters and stray bytes as \x and two digits. A
             // raw escape sequence would otherwise change the colours of the user's terminal, and
             // a raw line break would split the line.
             EXPECT_NE(run.out.find("bad\\x1B[31m\\xFF\\xFE\\x0Aname"), std::string::npos) << run.out;
             // The byte C3 opens a two-byte UTF-8 character, but "(" cannot continue one. Only the
             // C3 is escaped and the bracket is kept.
             EXPECT_NE(run.out.find("p\\x07\\xC3("), std::string::npos) << run.out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const HostRun run = Host(c.args, c.setup);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.check) c.check(run);
        EXPECT_EQ(ReadFile(lib), precious[0]);
        EXPECT_EQ(ReadFile(table), precious[1]);
        EXPECT_EQ(ReadFile(old), precious[2]);
        for (const auto& entry : fs::directory_iterator(dir_)) {
            // A name that begins with a dot is taken for a temporary file that was written beside
            // its target and not renamed or removed.
            EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
        }
        // The planted links must all be there still, with nothing added: the host neither removed
        // one nor left a file of its own.
        EXPECT_EQ(std::distance(fs::directory_iterator(File("tmp")), fs::directory_iterator()), 3000);
    }
}

TEST_F(HostTest, JsonIsValidUtf8WhateverTheLibrarySays) {
    RunSetup setup;
    setup.environment = {"FIXTURE_TEXT=1"};
    for (const char* command : {"info", "linearize"}) {
        SCOPED_TRACE(command);
        const HostRun run = Host({command, Fixture("faulty"), "--json"}, setup);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        nlohmann::json doc;
        ASSERT_NO_THROW(doc = nlohmann::json::parse(run.out)) << run.out;
        if (std::string(command) == "info") {
            // JSON has no way to write a byte that is not UTF-8, so each one becomes U+FFFD, the
            // three bytes EF BF BD. FF and FE give two of them. The control characters come back
            // unchanged, since JSON can escape them.
            EXPECT_EQ(doc["model_name"], "bad\x1b[31m\xEF\xBF\xBD\xEF\xBF\xBD\nname");
            EXPECT_EQ(doc["parameters"][0]["name"], "p\x07\xEF\xBF\xBD(");
        }
    }
}

// The processes whose environment holds NAME=value: what a run left running.
std::vector<pid_t> ProcessesWith(const std::string& variable) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the folders in /proc with an all-digit name are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environment = ReadFile(entry.path() / "environ");
        // The entries of environ end in a NUL byte. Searching with it keeps a mark that ends in
        // "-1" from matching one that ends in "-10"; the second condition accepts an entry at the
        // very end without the byte. Processes started by the host inherit the mark and are found
        // too.
        if (environment.find(variable + '\0') != std::string::npos || environment.find(variable) + variable.size() == environment.size()) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// The second round of hostile input: inputs that are no regular file,
// replay of a trace that does not fit the library, libraries that crash or
// leave threads and files, runs without end. Each case ends with its exit
// code and message, leaves nothing in the temporary folder it was given and
// no process running.
TEST_F(HostTest, SecondRoundOfHostileInputEndsCleanly) {
    const fs::path trace = File("run.gsitrace"), out = File("out.csv");
    {
        // Records the trace that the replay cases need: the proxy is loaded as the library, passes
        // the calls on to the controller and writes them to the file. Without it those cases would
        // fail for the wrong reason, hence the ASSERT.
        RunSetup setup;
        setup.environment = {"GSI_TRACE_TARGET=" + kLibrary, "GSI_TRACE_FILE=" + trace.string()};
        const HostRun record = Host({"simulate", KVO_TRACE_PROXY, "--quiet", "--stop-time", "0.01", "-o", out}, setup);
        ASSERT_EQ(record.exitCode, 0) << record.err;
    }
    mkfifo(File("fifo").c_str(), 0600);
    fs::create_directory(File("folder"));
    Write("bom.csv", "\xEF\xBB\xBFtime,u1\n0,0\n1,1\n");
    // 64 << 20 is 67108864 characters in one header cell, to see that the host neither chokes on
    // it nor repeats it in full in its message.
    Write("wide.csv", "time," + std::string(64 << 20, 'x') + "\n0,0\n");
    {
        std::ofstream huge(File("huge.so"));
        // The ELF signature gets the file past the check for other kinds of file, so that its size
        // is what it is refused for.
        huge << "\x7f" "ELF";
    }
    // The stream is closed by the end of its block before the size is set. The type is given
    // because 20 << 30 does not fit an int. The file takes up almost no space on disk, since its
    // unwritten part is a hole.
    fs::resize_file(File("huge.so"), std::uintmax_t{20} << 30);  // sparse
    const std::string faulty = Fixture("faulty");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
        RunSetup setup;
        std::function<void(const HostRun&)> check;
    };
    const auto env = [](std::vector<std::string> variables) {
        RunSetup setup;
        setup.environment = std::move(variables);
        return setup;
    };
    RunSetup termInLoad = env({"FIXTURE_LOAD=hang"});
    termInLoad.signal = SIGTERM;
    termInLoad.delay = std::chrono::milliseconds(500);
    RunSetup fewFiles = env({"FIXTURE_LOAD=fds"});
    fewFiles.openFiles = 256;
    // A message may quote the start of the bad cell but must cut it off.
    const auto quietErrors = [](const HostRun& run) { EXPECT_LT(run.err.size(), 2000U) << run.err.substr(0, 300); };
    const Case cases[] = {
        // Inputs that are not regular files, or too large to copy
        {"trace is a FIFO nobody writes", {"trace", "show", File("fifo")}, 2, "not a regular file", {}, {}},
        {"trace is /dev/zero", {"trace", "stats", "/dev/zero"}, 2, "cannot read trace /dev/zero: not a regular file", {}, {}},
        {"trace is a directory", {"trace", "lint", File("folder")}, 2, "it is a directory", {}, {}},
        {"replayed trace is /dev/urandom", {"replay", "/dev/urandom", kLibrary}, 2, "not a regular file", {}, {}},
        {"library of 20 GiB", {"info", File("huge.so")}, 3, "larger than 1 GiB, not copied", {}, {}},
        // Small truths of the command line
        {"the last 64-bit call number", {"trace", "show", trace, "--from", "18446744073709551615"}, 0, "", {},
         [](const HostRun& run) { EXPECT_TRUE(run.out.empty()) << run.out; }},
        {"a call number past 64 bits", {"trace", "show", trace, "--from", "18446744073709551616"}, 2,
         "--from: '18446744073709551616' is not a whole number", {}, {}},
        {"a table with a byte-order mark", {"simulate", kLibrary, "--quiet", "--table", File("bom.csv"), "-o", out}, 0, "", {}, {}},
        {"a header cell of 64 MiB", {"simulate", kLibrary, "--table", File("wide.csv"), "-o", out}, 2,
         "column 2: expected u<index> or <index>, not: 'xxxx", {}, quietErrors},
        // Runs without end
        {"a stop time of 1e308", {"simulate", kLibrary, "--stop-time", "1e308", "-o", out}, 2,
         "would write more than 100000000 rows", {}, {}},
        // Replay of a library that is not the recorded one
        {"replay: the library crashes", {"replay", trace, faulty}, 3,
         " GSI_GetDiscY: the recorded call returned, the replayed one did not",
         env({"FIXTURE_CRASH=segv", "FIXTURE_CRASH_IN=GSI_GetY"}), {}},
        {"replay: the library calls exit", {"replay", trace, faulty}, 3, "the library ended the process in GSI_GetDiscY",
         env({"FIXTURE_CRASH=exit", "FIXTURE_CRASH_IN=GSI_GetY"}), {}},
        {"replay --isolate: the library crashes", {"replay", trace, faulty, "--isolate"}, 3,
         "the replay did not complete through the bridge",
         env({"FIXTURE_CRASH=segv", "FIXTURE_CRASH_IN=GSI_GetY"}), {}},
        {"replay: other sizes than recorded", {"replay", trace, Fixture("two_states")}, 1, "", {},
         [](const HostRun& run) { EXPECT_NE(run.out.find("first divergence: call 2 GSI_GetNumU"), std::string::npos) << run.out; }},
        // Verdicts: a crash is the library's, whatever route it runs by
        {"GSI_GetY crashes, isolated", {"simulate", faulty, "--isolate", "-o", out}, 3,
         "GSI_GetDiscY failed at t = 0.01 through the bridge",
         env({"FIXTURE_CRASH=segv", "FIXTURE_CRASH_IN=GSI_GetY"}), {}},
        {"GSI_GetY calls exit, isolated", {"simulate", faulty, "--isolate", "-o", out}, 3, "GSI_GetDiscY failed at t = 0.01 through the bridge",
         env({"FIXTURE_CRASH=exit", "FIXTURE_CRASH_IN=GSI_GetY"}), {}},
        {"a time limit of 1e30 s for the bridge", {"info", kLibrary, "--isolate"}, 3,
         "GSI_Initialize failed through the bridge",
         env({"GSI_BRIDGE_TIMEOUT=1e30"}), {}},
        {"an over-long model name, isolated", {"simulate", faulty, "--isolate", "-o", out}, 3,
         "GSI_GetModelName failed through the bridge", env({"FIXTURE_TEXT=long"}), {}},
        // Libraries that misbehave at load: nothing of the host's is left
        {"crash at load", {"info", faulty}, 3, "crashed with SIGSEGV in its initialisation at load",
         env({"FIXTURE_LOAD=segv"}), {}},
        {"exit at load", {"simulate", faulty, "-o", out}, 3, "ended the process in its initialisation at load",
         env({"FIXTURE_LOAD=exit"}), {}},
        {"SIGTERM while the library loads", {"simulate", faulty, "-o", out}, 143, "interrupted by SIGTERM", termInLoad, {}},
        {"no file descriptor left", {"info", faulty}, 0, "", fewFiles, {}},
    };
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need file descriptors of their own.
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Skipped before the counter moves on, so the folders and marks stay numbered without
        // gaps.
        if (kSanitized && c.setup.openFiles > 0) continue;
        const fs::path tmp = File("tmp" + std::to_string(++n));
        fs::create_directory(tmp);
        RunSetup setup = c.setup;
        // The number of the test process keeps two runs of the tests at the same time apart, the
        // counter keeps the cases of this run apart.
        const std::string mark = "KVO_HOSTILE_CASE=" + std::to_string(getpid()) + "-" + std::to_string(n);
        // Added to a copy of the setup, since the cases are const. Each case has an empty
        // temporary folder of its own, so whatever is found in it afterwards came from this run.
        setup.environment.push_back("TMPDIR=" + tmp.string());
        setup.environment.push_back(mark);
        const HostRun run = Host(c.args, setup);
        // Messages are cut to 2000 characters, so that a host that did repeat the 64 MiB cell
        // would not flood the test's report.
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.substr(0, 2000);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err.substr(0, 2000);
        if (c.check) c.check(run);
        for (const auto& entry : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << entry.path();
        for (const auto& entry : fs::directory_iterator(dir_)) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
        }
        std::vector<pid_t> running = ProcessesWith(mark);
        // Waits at most 100 times 20 ms, about two seconds, and stops as soon as no marked process
        // is left.
        for (int wait = 0; wait < 100 && !running.empty(); ++wait) {  // a server may take a moment to go
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            running = ProcessesWith(mark);
        }
        // The text after the check is built only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(running.empty()) << running.size() << " processes left running, the first " << running.front();
        // Ends what a failed case left running, so that it does not disturb the cases after it.
        for (const pid_t pid : running) kill(pid, SIGKILL);
    }
    fs::remove(File("huge.so"));
}

// A library thread that outlives the unload faults once its code is gone,
// before or after the host would end: the run is the library's failure
// (exit 3) whichever comes first, never a success and never the host's own
// fault. Many runs, so that the race falls both ways; the thread that waits
// in the system's code is found left running every time.
TEST_F(HostTest, ALibraryThreadAfterTheUnloadIsAlwaysTheLibrarysFailure) {
    struct Case {
        const char* load;
        std::vector<std::string> args;
        // How often the case is repeated. The thread cases depend on timing and run 8 and 16
        // times, the sleeper case, which gives the same result each time, only twice.
        int runs;
    };
    const Case cases[] = {
        {"thread", {"info", Fixture("faulty")}, 8},
        {"thread", {"simulate", Fixture("faulty"), "--quiet", "--stop-time", "0.01", "-o", File("thread.csv").string()}, 16},
        {"sleeper", {"simulate", Fixture("faulty"), "--quiet", "--stop-time", "0.01", "-o", File("sleeper.csv").string()}, 2},
    };
    for (const Case& c : cases) {
        RunSetup setup;
        setup.environment = {std::string("FIXTURE_LOAD=") + c.load, "TMPDIR=" + dir_.string()};
        for (int i = 0; i < c.runs; ++i) {
            const HostRun run = Host(c.args, setup);
            EXPECT_EQ(run.exitCode, 3) << c.load << " " << c.args[0] << ": " << run.err;
            // A crash in the thread must be put down to the library in the message as well, not
            // only in the exit code.
            EXPECT_EQ(run.err.find("internal error"), std::string::npos) << run.err;
        }
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
        // rfind with position 0 looks only at the start of the name, so this asks whether the name
        // begins with "gsi-host-".
        EXPECT_EQ(entry.path().filename().string().rfind("gsi-host-", 0), std::string::npos) << "left behind: " << entry.path();
    }
}


// The controller's description file beside a copy of the library: info,
// the CSV's column names and the plot's labels with units. A file with a
// fault is refused naming its line; without one the plain names stay.
TEST_F(HostTest, DescriptionFileNamesTheSignals) {
    // The description is found by its name, the library's with .signals in place of .so, so the
    // two copies must share the stem and the folder.
    const std::string library = File("kvo_controller.so").string();
    fs::copy_file(kLibrary, library);
    fs::copy_file(KVO_CONTROLLER_SIGNALS, File("kvo_controller.signals"));
    const HostRun info = Host({"info", library});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    for (const char* text : {"described in", "spring_deflection", "N/m", "lag_state"}) EXPECT_NE(info.out.find(text), std::string::npos) << text;
    const HostRun json = Host({"info", library, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    // Entry 1 is input u1, as the inputs come first in the order of their indices.
    EXPECT_EQ(doc["signals"][1]["name"], "spring_deflection");
    EXPECT_EQ(doc["signals"][1]["unit"], "m");
    EXPECT_EQ(doc["parameters"][1]["unit"], "N/m");

    const HostRun run = Host({"simulate", library, "--quiet", "--input", "1=step:0.01", "--plot", File("r.svg").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The described names replace u0 to u3, x0 and y0 in place; the order of the columns and the
    // first two names stay as they are.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "time,event,unused_u0,spring_deflection,unused_u2,deflection_rate,lag_state,force");
    const std::string image = ReadFile(File("r.svg"));
    for (const char* text : {"force [N]", "spring_deflection [m]"}) EXPECT_NE(image.find(text), std::string::npos) << text;
    const HostRun lin = Host({"linearize", library});
    ASSERT_EQ(lin.exitCode, 0) << lin.err;
    EXPECT_NE(lin.out.find("spring_deflection"), std::string::npos) << lin.out;

    struct Fault {
        const char* line;
        const char* message;
    };
    for (const Fault& f : {Fault{"u1.name = 2nd", "is no name"}, Fault{"y0.name = k_stiffness", "names another signal or parameter"},
                           Fault{"u9.name = extra", "unknown key"}, Fault{"u1.unit = m s", "is no unit"}}) {
        Write("kvo_controller.signals", std::string("model = m\n") + f.line + "\n");
        const HostRun refused = Host({"simulate", library, "--quiet"});
        EXPECT_EQ(refused.exitCode, 2) << f.line;
        EXPECT_NE(refused.err.find("kvo_controller.signals line 2"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(f.message), std::string::npos) << refused.err;
    }
    // Named on the command line, for a library without one beside it.
    const HostRun named = Host({"simulate", kLibrary, "--quiet", "--stop-time", "0.001", "--signals", KVO_CONTROLLER_SIGNALS});
    ASSERT_EQ(named.exitCode, 0) << named.err;
    // The option gives the same header as the file beside the library did.
    EXPECT_EQ(named.out.substr(0, named.out.find('\n')), "time,event,unused_u0,spring_deflection,unused_u2,deflection_rate,lag_state,force");
    // A description asked for by name must exist, whereas one that is merely absent beside the
    // library is no error, as the last run shows.
    const HostRun missing = Host({"info", kLibrary, "--signals", File("none.signals").string()});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
    // Removes the description with the last fault in it, which would otherwise make the next run
    // fail with 2.
    fs::remove(File("kvo_controller.signals"));
    const HostRun plain = Host({"simulate", library, "--quiet", "--stop-time", "0.001"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "time,event,u0,u1,u2,u3,x0,y0");
}

}  // namespace
}  // namespace kvo
