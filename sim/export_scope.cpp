/*
 * Keeps the running export's name in one process-wide atomic pointer; each scope puts the previous
 * name back, so scopes nest.
 */
#include "export_scope.h"

#include <atomic>

namespace kvo {
namespace {
std::atomic<const char*> currentExport{nullptr};
}  // namespace

ExportScope::ExportScope(const char* name) noexcept : previous_(currentExport.exchange(name)) {}
ExportScope::~ExportScope() { currentExport.store(previous_); }

const char* CurrentExport() noexcept { return currentExport.load(); }

}  // namespace kvo
