/*
 * Turns the header and each row into CSV text, gathers it in one buffer and writes the same bytes
 * to each target on a flush. Append takes complete lines only, so the held bytes end at a line end
 * whenever a handler writes them out through WriteFromHandler. The constructor registers the
 * object for that and the destructor withdraws it. The destructor does not flush, so the caller
 * must call Flush after the last row.
 */
#include "results_writer.h"

#include <cstring>

#include "output.h"
#include "run_guard.h"
#include "text_format.h"

namespace kvo {
namespace {

constexpr std::size_t kBufferSize = 1 << 18;

// Shortest exact form: event times read back as exactly k x period.
void AppendNumber(std::string& line, double value) {
    line += ',';
    line += ExactNumber(value);
}

}  // namespace

ResultsWriter::ResultsWriter(std::vector<OutputTarget*> targets) : targets_(std::move(targets)), buffer_(kBufferSize) {
    // Comes last, once targets_ and buffer_ are built: from here on a handler may use this object
    // through its raw pointer.
    SetEmergencyWriter(&ResultsWriter::WriteFromHandler, this);
}

ResultsWriter::~ResultsWriter() { ClearEmergencyWriter(this); }

void ResultsWriter::Header(int nu, int nx, int ny, const SignalTexts* names) {
    const auto name = [names](char kind, int i) { return names != nullptr ? names->Name(kind, i) : SignalLabel(kind, i); };
    std::string line = "time,event";
    for (int i = 0; i < nu; ++i) line.append(",").append(name('u', i));
    for (int i = 0; i < nx; ++i) line.append(",").append(name('x', i));
    for (int i = 0; i < ny; ++i) line.append(",").append(name('y', i));
    Append(line + "\n");
}

void ResultsWriter::Row(double t, RowKind kind, const std::vector<double>& u, const std::vector<double>& x,
                        const std::vector<double>& y) {
    // An observer that throws ends the row here, before it is counted, kept or buffered.
    if (observer_) observer_(t, y);
    ++rows_;
    lastTime_ = t;
    if (kept_ != nullptr) {
        kept_->push_back(t);
        kept_->push_back(static_cast<double>(static_cast<int>(kind)));
        kept_->insert(kept_->end(), u.begin(), u.end());
        kept_->insert(kept_->end(), x.begin(), x.end());
        kept_->insert(kept_->end(), y.begin(), y.end());
    }
    if (targets_.empty()) return;
    line_ = ExactNumber(t);
    line_ += kind == RowKind::kOutput ? ",0" : kind == RowKind::kEvent ? ",1" : ",2";
    for (const double value : u) AppendNumber(line_, value);
    for (const double value : x) AppendNumber(line_, value);
    for (const double value : y) AppendNumber(line_, value);
    line_ += '\n';
    Append(line_);
}

void ResultsWriter::Append(const std::string& text) {
    // The flush sets used_ to 0, so the buffer need only grow when this one line exceeds it.
    if (used_ + text.size() > buffer_.size()) {
        Flush();
        if (text.size() > buffer_.size()) buffer_.resize(text.size());
    }
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
}

void ResultsWriter::Flush() {
    // While this is set the handlers leave the buffer alone; otherwise rows already sent to a
    // target could go out twice.
    SetWriting(true);
    try {
        for (OutputTarget* target : targets_) {
            WriteAll(target->fd(), std::string_view(buffer_.data(), used_), target->description());
        }
    } catch (...) {
        // The held rows are dropped on failure, so a later Flush does not repeat them to targets
        // that already took them.
        used_ = 0;
        SetWriting(false);
        throw;
    }
    used_ = 0;
    SetWriting(false);
}

void ResultsWriter::WriteFromHandler(void* self) noexcept {
    const auto* writer = static_cast<const ResultsWriter*>(self);
    for (const OutputTarget* target : writer->targets_) {
        (void)WriteAllRaw(target->fd(), writer->buffer_.data(), writer->used_);
        target->CommitFromHandler();
    }
}

}  // namespace kvo
