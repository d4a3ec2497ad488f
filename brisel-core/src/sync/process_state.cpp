/*
 * Keeps a process-wide, append-only list of values; a snapshot pairs each value's index with its
 * text and an undo function, for later comparison and restoring.
 */
#include "sync/process_state.h"

#include <mutex>

namespace brisel_core::process_state {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<Value> values;
};

// Built on first use, so initializers in other source files can enrol whatever order they run in.
Registry& registry() {
  static Registry r;
  return r;
}

// A copy, so that no value's reading or saving runs under the registry's lock.
std::vector<Value> enrolled() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.values;
}

}  // namespace

bool enrol(Value value) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.values.push_back(std::move(value));
  return true;
}

Saved::Saved() {
  const auto values = enrolled();
  for (std::size_t i = 0; i < values.size(); ++i) entries_.push_back({i, values[i].read(), values[i].save()});
}

std::vector<Change> Saved::changes() const {
  const auto values = enrolled();
  std::vector<Change> out;
  // Indexes stay valid because values are only appended; one enrolled after the snapshot is not
  // compared.
  for (const auto& e : entries_) {
    std::string now = values[e.index].read();
    if (now != e.reading) out.push_back({values[e.index].name, e.reading, std::move(now)});
  }
  return out;
}

void Saved::restore() const {
  const auto values = enrolled();
  for (const auto& e : entries_) {
    // Values whose text still matches are not written again.
    if (values[e.index].read() != e.reading) e.put_back();
  }
}

}  // namespace brisel_core::process_state
