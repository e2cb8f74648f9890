/*
 * Turns a finished Linearization into one string, as aligned tables or as a JSON document, and
 * leaves the writing to the caller. Both forms walk the blocks in their stored order and read the
 * parallel arrays library, host, error and disagree through Entry, so each array must hold rows *
 * cols values, column by column. For text, Table does the layout and asks a callback for each
 * cell, which lets the same code print plain values, estimates with bounds, and gains. For JSON,
 * the matrices are regrouped into one array per row. The signal names affect labels only, never
 * numbers.
 */
#include "linearize_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "json_output.h"
#include "text_format.h"

namespace kvo {
namespace {

// The description file's name of a signal, else u0, x0, y0.
std::string Name(const SignalTexts* names, char kind, int i) { return names != nullptr ? names->Name(kind, i) : SignalLabel(kind, i); }

// Right-aligns text in width columns. Text that fills or exceeds the width gets one leading space
// instead, so neighbouring cells never run together; that row then shifts to the right.
std::string Cell(const std::string& text, int width) {
    return text.size() >= static_cast<std::size_t>(width) ? " " + text : fmt::format("{:>{}}", text, width);
}

// The callback gets (row, column) and is called only for entries that exist, so a matrix without
// rows or columns is fine. The same width applies to the column labels and the cells.
std::string Table(int rows, int cols, char rowKind, char colKind, int width, const std::function<std::string(int, int)>& cell,
                  const SignalTexts* names) {
    // Six blanks match the row prefix below: two spaces and a label padded to four.
    std::string out = "      ";
    for (int c = 0; c < cols; ++c) out += Cell(Name(names, colKind, c), width);
    out += "\n";
    for (int r = 0; r < rows; ++r) {
        const std::string label = Name(names, rowKind, r);
        out += fmt::format("  {:<4}", label);
        // A label of four or more characters leaves no padding, so it needs its own gap before the
        // first cell.
        if (label.size() >= 4) out += ' ';
        for (int c = 0; c < cols; ++c) out += Cell(cell(r, c), width);
        out += "\n";
    }
    return out;
}

std::string Vector(const std::vector<double>& v) {
    std::vector<std::string> parts(v.size());
    // transform writes into existing elements, which is why parts is created at full size.
    std::transform(v.begin(), v.end(), parts.begin(), ShortNumber);
    return fmt::format("({})", Join(parts, ", "));
}

// Two significant digits are enough for a bound: 0.00123 gives "1.2e-03".
std::string ErrorBound(double error) { return fmt::format("{:.1e}", error); }

std::string Eigenvalues(const Analysis& a) {
    // An empty list has two meanings: with a note the eigenvalues could not be given, without one
    // A simply has none to show.
    if (a.eigenvalues.empty()) return a.note.empty() ? " (none)" : " (" + a.note + ")";
    std::string out;
    for (const auto& e : a.eigenvalues) {
        out += "  " + ShortNumber(e.real());
        // The sign is written as the operator, hence the absolute value: real part -1 and
        // imaginary part -2 read "-1 - 2i". A real eigenvalue gets no imaginary part.
        if (e.imag() != 0.0) out += (e.imag() > 0 ? " + " : " - ") + ShortNumber(std::abs(e.imag())) + "i";
    }
    return out;
}

std::string Gain(const Analysis& a, const SignalTexts* names) {
    // The note decides, not emptiness alone: a model without inputs or outputs can have an empty
    // gain and no note, and then gets its size and an empty table. The text starts with its own
    // separator because the caller appends it straight to the heading.
    if (a.gain.empty() && !a.note.empty()) return ": " + a.note + "\n";
    return fmt::format("  ({} x {})\n", a.gainRows, a.gainCols) +
           Table(a.gainRows, a.gainCols, 'y', 'u', 14,
                 [&a](int r, int c) { return ShortNumber(a.gain[Entry(r, c, a.gainRows)]); }, names);
}

// Regroups column-major values into one array per row: with 2 rows, entry (1, 2) is read from
// index 1 + 2 * 2 = 5.
Json Rows(const Block& b, const std::vector<double>& v) {
    // Json::array() is needed because a default Json is null; a block without rows must still be
    // written as [].
    Json rows = Json::array();
    for (int r = 0; r < b.rows; ++r) {
        Json row = Json::array();
        for (int c = 0; c < b.cols; ++c) row.push_back(JsonReal(b.at(v, r, c)));
        rows.push_back(row);
    }
    return rows;
}

Json Labels(char kind, int n, const SignalTexts* names) {
    Json labels = Json::array();
    for (int i = 0; i < n; ++i) labels.push_back(Name(names, kind, i));
    return labels;
}

Json EigenvaluesJson(const Analysis& a) {
    Json list = Json::array();
    std::transform(a.eigenvalues.begin(), a.eigenvalues.end(), std::back_inserter(list), [](const auto& e) {
        // A braced list of pairs that each start with a string becomes a JSON object, not an array
        // of arrays.
        return Json{{"re", JsonReal(e.real())}, {"im", JsonReal(e.imag())}};
    });
    return list;
}

Json GainJson(const Analysis& a) {
    // Null means that there is no gain, for the reason in the note, which the JSON does not carry.
    // An empty gain without a note stays an array.
    if (a.gain.empty() && !a.note.empty()) return nullptr;
    Json rows = Json::array();
    for (int r = 0; r < a.gainRows; ++r) {
        Json row = Json::array();
        for (int c = 0; c < a.gainCols; ++c) row.push_back(JsonReal(a.gain[Entry(r, c, a.gainRows)]));
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

std::string LinearizationText(const Linearization& lin, const std::string& modelName, const SignalTexts* names) {
    std::string out = "linearization of " + modelName + " at t = " + ShortNumber(lin.t) + "\n  x = " + Vector(lin.x) +
                      "\n  u = " + Vector(lin.u) + "\n";
    for (const Block& b : lin.blocks) {
        out += fmt::format("\n{} = {}  ({} x {})\n", b.name, b.meaning, b.rows, b.cols);
        out += Table(b.rows, b.cols, b.rowKind, b.colKind, 14,
                     [&b](int r, int c) { return ShortNumber(b.at(b.library, r, c)); }, names);
    }
    out += "\nhost's estimate: central differences, step scaled to each variable, Richardson error bound\n";
    for (const Block& b : lin.blocks) {
        out += fmt::format("\n{}\n", b.name);
        // Wider cells than above, as each holds value, bound and mark. A flagged value of 20
        // characters takes 20 + 3 + 7 + 2 = 32 columns with the bound 1.0e-10, more than 26, so
        // Cell falls back to a single space.
        out += Table(b.rows, b.cols, b.rowKind, b.colKind, 26, [&b](int r, int c) {
            const bool differs = b.disagree[Entry(r, c, b.rows)];
            // A flagged entry in full, so that it never reads like the library's.
            const double value = b.at(b.host, r, c);
            return (differs ? ExactNumber(value) : ShortNumber(value)) + " ± " + ErrorBound(b.at(b.error, r, c)) +
                   (differs ? " !" : "  ");
        }, names);
    }
    out += "\neigenvalues of A:" + Eigenvalues(lin.library) + "\n";
    out += "eigenvalues of the host's A:" + Eigenvalues(lin.host) + "\n";
    out += "steady-state gain -C A^-1 B + D" + Gain(lin.library, names);
    out += "steady-state gain of the host's estimate" + Gain(lin.host, names);
    if (lin.disagreements == 0) {
        out += fmt::format("\nall {} entries of the library agree with the host's estimate\n", lin.entries);
        return out;
    }
    out += fmt::format("\nWARNING: {} of {} entries of the library differ from the host's estimate beyond its error "
                       "bound:\n",
                       lin.disagreements, lin.entries);
    // Goes down each column in turn, the order in which the entries are stored.
    for (const Block& b : lin.blocks) {
        for (int c = 0; c < b.cols; ++c) {
            for (int r = 0; r < b.rows; ++r) {
                if (!b.disagree[Entry(r, c, b.rows)]) continue;
                // Shortest exact forms: two values that differ never print alike.
                out += fmt::format("  {}({}, {}): library {}, host {} ± {}\n", b.name, Name(names, b.rowKind, r),
                                   Name(names, b.colKind, c), ExactNumber(b.at(b.library, r, c)),
                                   ExactNumber(b.at(b.host, r, c)), ErrorBound(b.at(b.error, r, c)));
            }
        }
    }
    return out;
}

std::string LinearizationJson(const Linearization& lin, const std::string& libraryPath, const SignalTexts* names) {
    Json doc;
    doc["library"] = JsonText(libraryPath);
    doc["time"] = JsonReal(lin.t);
    doc["state"] = JsonReals(lin.x);
    doc["input"] = JsonReals(lin.u);
    for (const Block& b : lin.blocks) {
        Json flags = Json::array();
        for (int r = 0; r < b.rows; ++r) {
            Json row = Json::array();
            // The cast puts a plain bool into the array, whatever type vector<bool> hands out for
            // an element.
            for (int c = 0; c < b.cols; ++c) row.push_back(static_cast<bool>(b.disagree[Entry(r, c, b.rows)]));
            flags.push_back(row);
        }
        // The block's letter becomes the member name. It has to be a string, since a bare char
        // would count as an integer index.
        doc[std::string(1, b.name)] = Json{{"rows", b.rows},
                                           {"cols", b.cols},
                                           {"row_labels", Labels(b.rowKind, b.rows, names)},
                                           {"col_labels", Labels(b.colKind, b.cols, names)},
                                           {"library", Rows(b, b.library)},
                                           {"host", Rows(b, b.host)},
                                           {"host_error", Rows(b, b.error)},
                                           {"disagree", flags}};
    }
    // The unprefixed members are the library's; the host's estimate has the same two under host_
    // names.
    doc["eigenvalues"] = EigenvaluesJson(lin.library);
    doc["gain"] = GainJson(lin.library);
    doc["host_eigenvalues"] = EigenvaluesJson(lin.host);
    doc["host_gain"] = GainJson(lin.host);
    doc["disagreements"] = lin.disagreements;
    return DumpJson(doc);
}

}  // namespace kvo
