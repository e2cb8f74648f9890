/*
 * Reads an input table from CSV, interpolates it at a given time, and prints simulation results as
 * CSV. Read adds to times_ and rows_ together, and Values relies on that pairing and on times that
 * never decrease for its binary search.
 */
#include "recorder.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvo::importer {
namespace {

// Quotes go only when they enclose the whole cell. An empty line gives no cells, which Read's
// header check depends on.
std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, ',')) {
        if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = cell.substr(1, cell.size() - 2);
        out.push_back(cell);
    }
    return out;
}

// to_chars without a format picks the shortest text that reads back as the same double, whatever
// the locale; 64 characters are enough for any double.
std::string Exact(double v) {
    char buffer[64];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

}  // namespace

InputTable InputTable::Read(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    InputTable table;
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header = Cells(line);
    if (header.empty() || header.front() != "time") throw std::runtime_error(path + ": the first column must be time");
    table.names_.assign(header.begin() + 1, header.end());
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> cells = Cells(line);
        if (cells.size() != header.size()) throw std::runtime_error(path + ": a row of " + std::to_string(cells.size()) + " cells");
        std::vector<double> row;
        for (std::size_t c = 1; c < cells.size(); ++c) row.push_back(std::strtod(cells[c].c_str(), nullptr));
        table.times_.push_back(std::strtod(cells[0].c_str(), nullptr));
        table.rows_.push_back(std::move(row));
    }
    if (table.rows_.empty()) throw std::runtime_error(path + ": no rows");
    return table;
}

std::vector<double> InputTable::Values(double t, bool leftLimit) const {
    if (rows_.empty()) return {};
    // The segment holding t: the last row at or before t (before t for the limit from below).
    const auto after = leftLimit ? std::lower_bound(times_.begin(), times_.end(), t) : std::upper_bound(times_.begin(), times_.end(), t);
    // Outside the table the nearest row is held, with no extrapolation; at or after the last time,
    // the limit from above also ends up in the second case.
    if (after == times_.begin()) return rows_.front();
    if (after == times_.end()) return rows_.back();
    const auto hi = static_cast<std::size_t>(after - times_.begin());
    const std::size_t lo = hi - 1;
    // The search leaves t between two different times, so the divisor is not zero even at a jump.
    // With times 0, 1, 1, 2 and t = 1, the left limit picks rows 0 and 1 with share 1, giving the
    // value before the jump; otherwise rows 2 and 3 with share 0 give the value after it.
    const double share = (t - times_[lo]) / (times_[hi] - times_[lo]);
    std::vector<double> out(rows_[lo].size());
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = rows_[lo][c] + (rows_[hi][c] - rows_[lo][c]) * share;
    return out;
}

std::string Results::Csv() const {
    std::string out = "time,event";
    for (const std::string& n : names) out += "," + n;
    out += "\n";
    for (const ResultRow& row : rows) {
        // The event flag is written as 1 or 0, and the values follow in the order of names.
        out += Exact(row.t) + (row.event ? ",1" : ",0");
        for (const double v : row.values) out += "," + Exact(v);
        out += "\n";
    }
    return out;
}

}  // namespace kvo::importer
