// End-to-end runs of gsi-host on the built controller library and on the
// fixture libraries: exit codes, messages, CSV and JSON results.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kvo {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return std::string(KVO_FIXTURE_DIR) + "/fixture_" + name + ".so"; }
const std::string kLibrary = KVO_GSI_LIBRARY;

std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string Quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct HostRun {
    int exitCode = -1;
    std::string out, err;
};

// Results of a simulate run, by column name.
struct Results {
    std::vector<std::string> columns;
    std::vector<std::vector<double>> rows;

    std::size_t Column(const std::string& name) const {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == name) return i;
        }
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
    double At(std::size_t row, const std::string& name) const { return rows[row][Column(name)]; }
};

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
    std::size_t at = block.empty() ? 0 : json.find("\"" + block + "\": {");
    if (at == std::string::npos) return {};
    at = json.find("\"" + field + "\": ", at);
    if (at == std::string::npos) return {};
    at = json.find('[', at);
    std::vector<double> values;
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
            i = static_cast<std::size_t>(end - json.c_str()) - 1;
        }
    }
    return values;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "gsi-host-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path File(const std::string& name) const { return dir_ / name; }
    fs::path Write(const std::string& name, const std::string& text) const {
        std::ofstream(File(name)) << text;
        return File(name);
    }

    // Runs gsi-host with the arguments; `environment` is prefixed to the
    // command (as VAR=value ...).
    HostRun Host(const std::vector<std::string>& args, const std::string& environment = "") const {
        std::string command = environment + " " + Quote(KVO_GSI_HOST);
        for (const auto& a : args) command += " " + Quote(a);
        command += " >" + Quote(File("stdout").string()) + " 2>" + Quote(File("stderr").string()) + " </dev/null";
        const int status = std::system(command.c_str());
        HostRun run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFile(File("stdout"));
        run.err = ReadFile(File("stderr"));
        return run;
    }
    Results Simulate(const std::string& library, std::vector<std::string> options) const {
        options.insert(options.begin(), {"simulate", library, "--quiet", "--output", File("results.csv").string()});
        const HostRun run = Host(options);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return ParseResults(ReadFile(File("results.csv")));
    }

    fs::path dir_;
};

struct StepCase {
    const char* label;
    double stepTime, rtol, atol;
};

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
        ASSERT_GT(r.rows.size(), 2000u);
        double worst = 0.0;
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const double t = r.At(i, "time");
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
        if (r.At(i, "event") == 0.0) continue;
        ++k;
        ASSERT_EQ(r.At(i, "time"), static_cast<double>(k) * 0.005) << "event " << k;
    }
    EXPECT_EQ(k, 12000);
    EXPECT_EQ(r.rows.back()[0], 60.0);
}

TEST_F(HostTest, LinearizeAtTheOriginGivesTheControllersMatrices) {
    const HostRun json = Host({"linearize", kLibrary, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(JsonNumbers(json.out, "A", "library"), std::vector<double>({-10000.0}));
    EXPECT_EQ(JsonNumbers(json.out, "B", "library"), std::vector<double>({0.0, -8.0, 0.0, -0.033}));
    EXPECT_EQ(JsonNumbers(json.out, "C", "library"), std::vector<double>({10000.0}));
    EXPECT_EQ(JsonNumbers(json.out, "D", "library"), std::vector<double>({0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(JsonNumbers(json.out, "", "eigenvalues"), std::vector<double>({-10000.0, 0.0}));
    const std::vector<double> gain = JsonNumbers(json.out, "", "gain");
    const double expected[] = {0.0, -8.0, 0.0, -0.033};
    ASSERT_EQ(gain.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(gain[i], expected[i], 1e-14) << i;
    EXPECT_NE(json.out.find("\"disagreements\": 0"), std::string::npos);

    const HostRun text = Host({"linearize", kLibrary});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    for (const char* line : {"B = d(dx/dt)/du  (1 x 4)", "eigenvalues of A:  -10000",
                             "steady-state gain -C A^-1 B + D  (1 x 4)", "all 10 entries of the library agree"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    }
    EXPECT_NE(text.out.find("  y0               0            -8             0        -0.033\n"), std::string::npos)
        << text.out;
}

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
    EXPECT_EQ(disagree, std::vector<double>({0.0, 1.0, 0.0, 1.0}));

    const HostRun text = Host({"linearize", kLibrary, "--state", "0=100"});
    EXPECT_NE(text.out.find("B(x0, u3): library 0, host -0.03"), std::string::npos) << text.out;
}

TEST_F(HostTest, ParameterOverridesMoveTheSteadyStateAsTheForceLawSays) {
    // F = k_stiffness u1 + c_damping u3 = -4 * 2 + 0.5 * 2 = -7.
    const Results r = Simulate(kLibrary, {"--stop-time", "0.01", "--param", "k_stiffness=-4", "--param",
                                          "c_damping=0.5", "--input", "u1=2", "--input", "3=const:2"});
    EXPECT_NEAR(r.rows.back()[r.Column("y0")], -7.0, 1e-5);
    const HostRun info = Host({"info", kLibrary});
    EXPECT_NE(info.out.find("k_stiffness              -8"), std::string::npos) << info.out;
}

TEST_F(HostTest, InputTablesInterpolateOrHoldPerColumn) {
    const fs::path table = Write("table.csv", "# ramp on u1, steps on u3\ntime,u1,u3:hold\n0,0,0\n0.01,1,5\n0.02,1,-5\n");
    const Results r = Simulate(kLibrary, {"--stop-time", "0.03", "--interval", "0.0025", "--table", table.string()});
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const double t = r.At(i, "time");
        SCOPED_TRACE(t);
        EXPECT_DOUBLE_EQ(r.At(i, "u1"), t < 0.01 ? t / 0.01 : 1.0);
        EXPECT_EQ(r.At(i, "u3"), t < 0.01 ? 0.0 : t < 0.02 ? 5.0 : -5.0);
    }
}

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
    ASSERT_EQ(r.columns, std::vector<std::string>({"time", "event", "u0", "x0", "x1", "y0", "y1"}));
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const double t = r.At(i, "time");
        const double x0 = std::exp(-100.0 * t), x1 = (std::exp(-10.0 * t) - x0) / 90.0;
        EXPECT_NEAR(r.At(i, "y1"), x0, 1e-6) << t;
        EXPECT_NEAR(r.At(i, "y0"), x1, 1e-7) << t;
    }
    EXPECT_EQ(r.rows.back()[r.Column("event")], 1.0);  // 0.2 = 20 events of 0.01

    const HostRun lin = Host({"linearize", Fixture("two_states"), "--json"});
    EXPECT_EQ(JsonNumbers(lin.out, "A", "library"), std::vector<double>({-100.0, 0.0, 1.0, -10.0}));
    EXPECT_EQ(JsonNumbers(lin.out, "A", "disagree"), std::vector<double>({0.0, 0.0, 0.0, 0.0}));
    const std::vector<double> eigenvalues = JsonNumbers(lin.out, "", "eigenvalues");
    ASSERT_EQ(eigenvalues.size(), 4u);
    EXPECT_NEAR(eigenvalues[0], -100.0, 1e-12);
    EXPECT_NEAR(eigenvalues[2], -10.0, 1e-12);
    EXPECT_EQ(eigenvalues[1], 0.0);
    EXPECT_EQ(eigenvalues[3], 0.0);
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
        EXPECT_NEAR(r.At(i, "x0"), t - lastRestart, 1e-9) << t;
        if (r.At(i, "event") == 2.0) lastRestart = t;
    }
    EXPECT_EQ(restarts, std::vector<double>({0.015, 0.03, 0.045}));
}

TEST_F(HostTest, PlotsDrawOutputsAndInputsWithLabelledAxes) {
    const HostRun png = Host({"simulate", kLibrary, "--quiet", "-o", File("r.csv").string(), "--input", "1=step:0.01",
                              "--plot", File("r.png").string()});
    ASSERT_EQ(png.exitCode, 0) << png.err;
    EXPECT_EQ(ReadFile(File("r.png")).substr(0, 4), "\x89PNG");
    // Results on standard output: the plot reads a temporary copy.
    const HostRun svg = Host({"simulate", kLibrary, "--quiet", "--input", "3=sine:2:10", "--plot", File("r.svg").string()});
    ASSERT_EQ(svg.exitCode, 0) << svg.err;
    EXPECT_EQ(svg.out.substr(0, 10), "time,event");
    const std::string image = ReadFile(File("r.svg"));
    for (const char* text : {"<svg", "time [s]", "output", "input", "y0", "u3", "u0, u1, u2 stay at 0"}) {
        EXPECT_NE(image.find(text), std::string::npos) << text;
    }
}

struct ErrorCase {
    const char* label;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
    std::string environment;
};

TEST_F(HostTest, EveryErrorEndsWithItsMessageAndExitCode) {
    const fs::path badNumber = Write("bad_number.csv", "time,u1\n0,0\n0.1,abc\n");
    const fs::path shortRow = Write("short_row.csv", "time,u1,u3\n0,0,0\n0.1,1\n");
    const fs::path backwards = Write("backwards.csv", "time,u1\n0,0\n0.2,1\n0.1,2\n");
    const fs::path notALibrary = Write("not_a_library.so", "plain text\n");
    fs::create_directory(File("empty_path"));
    const std::string out = File("out.csv").string();
    const ErrorCase cases[] = {
        {"no such file", {"info", File("absent.so").string()}, 3, "no such file", ""},
        {"not a shared library", {"info", notALibrary.string()}, 3, "cannot load", ""},
        {"not a GSI library", {"simulate", Fixture("missing_export")}, 3, "missing export GSI_GetPartials", ""},
        {"unknown command", {"run", kLibrary}, 2, "unknown command 'run'", ""},
        {"unknown option", {"simulate", kLibrary, "--speed", "2"}, 2, "not expected: 2 --speed", ""},
        {"missing value", {"simulate", kLibrary, "--stop-time"}, 2, "--stop-time: 1 required X missing", ""},
        {"bad number", {"simulate", kLibrary, "--stop-time", "soon"}, 2, "--stop-time: 'soon' is not a number", ""},
        {"negative tolerance", {"simulate", kLibrary, "--rtol", "-1"}, 2, "--rtol: '-1' must be greater than zero", ""},
        {"bad signal", {"simulate", kLibrary, "--input", "1=wave:3"}, 2, "unknown signal kind 'wave'", ""},
        {"bad step", {"simulate", kLibrary, "--input", "1=step:0.1:2"}, 2, "does not match step:TIME[:FROM:TO]", ""},
        {"input twice", {"simulate", kLibrary, "--input", "1=1", "--input", "1=2"}, 2, "input 1 is already given", ""},
        {"input index beyond the count", {"simulate", kLibrary, "--input", "4=1"}, 2,
         "input index 4 is beyond the library's 4 inputs (indices 0 to 3)", ""},
        {"state index beyond the count", {"linearize", kLibrary, "--state", "1=0"}, 2,
         "state index 1 is beyond the library's 1 states", ""},
        {"unknown parameter", {"simulate", kLibrary, "--param", "stiffness=1"}, 2,
         "unknown parameter 'stiffness'; the library's parameters are: c_damping, k_stiffness", ""},
        {"bad parameter value", {"linearize", kLibrary, "--param", "c_damping=x"}, 2, "--param c_damping: 'x'", ""},
        {"table: bad number", {"simulate", kLibrary, "--table", badNumber.string()}, 2,
         badNumber.string() + ":3, column 2: 'abc' is not a number", ""},
        {"table: short row", {"simulate", kLibrary, "--table", shortRow.string()}, 2,
         shortRow.string() + ":3: expected 3 columns, found 2", ""},
        {"table: time backwards", {"simulate", kLibrary, "--table", backwards.string()}, 2,
         backwards.string() + ":4, column 1: time 0.1 does not come after", ""},
        {"table: index beyond the count", {"simulate", Fixture("two_states"), "--table", shortRow.string()}, 2,
         "input index 1 is beyond the library's 1 inputs", ""},
        {"stop requested by the model", {"simulate", Fixture("stop_request"), "-o", out}, 4,
         "the model asked to stop at t = 0.05 (GSI_GetException: code 3, \"fixture stop at 0.05\")", ""},
        {"library announces no progress", {"simulate", Fixture("stalled_schedule"), "-o", out}, 3,
         "GSI_DeltaT at t = 0.02 announced dt = 0: the next event must lie ahead", ""},
        {"integrator failure", {"simulate", kLibrary, "--max-steps", "2", "--input", "1=1", "-o", out}, 5,
         "CVode returned CV_TOO_MUCH_WORK (-1): CVODE CVode: At t = ", ""},
        {"plot file kind", {"simulate", kLibrary, "--plot", "results.jpg"}, 2, "must end in .svg or .png", ""},
        {"gnuplot missing", {"simulate", kLibrary, "-o", out, "--plot", File("p.svg").string()}, 6,
         "gnuplot is not installed", "PATH=" + Quote(File("empty_path").string())},
        {"unwritable output", {"simulate", kLibrary, "-o", File("no/such/dir.csv").string()}, 6,
         "cannot write results to " + File("no/such/dir.csv").string() + ": No such file or directory", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const HostRun run = Host(c.args, c.environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST_F(HostTest, StoppedRunKeepsTheRowsUpToTheStop) {
    const HostRun run = Host({"simulate", Fixture("stop_request"), "--quiet", "--interval", "0.01"});
    EXPECT_EQ(run.exitCode, 4);
    const Results r = ParseResults(run.out);
    ASSERT_FALSE(r.rows.empty());
    EXPECT_EQ(r.rows.back()[0], 0.05);
    EXPECT_NEAR(r.rows.back()[r.Column("x0")], 0.05, 1e-9);
}

}  // namespace
}  // namespace kvo
