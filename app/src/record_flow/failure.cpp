#include "record_flow/failure.h"

#include <mutex>

namespace app_lib::record_flow::failure {

namespace {
std::mutex note_mutex;
std::optional<std::string> note;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The byte length of the first `count` UTF-8 characters (continuation bytes never counted).
std::size_t prefix_bytes(const std::string& text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return i;
    ++chars;
  }
  return text.size();
}
}  // namespace

std::string shorten_detail(const std::string& detail) {
  std::string text = trim(detail);
  const std::size_t cut = prefix_bytes(text, 200);
  if (cut >= text.size()) return text;
  return trim(text.substr(0, cut)) + "…";
}

void reset() {
  std::lock_guard lock(note_mutex);
  note.reset();
}

void record(std::string message) {
  std::lock_guard lock(note_mutex);
  if (!note) note = std::move(message);
}

void record_engine_unavailable(const std::string& detail) { record("The transcriber could not be started: " + shorten_detail(detail)); }

void record_engine_failed(const std::string& detail) { record("The transcriber stopped with an error: " + shorten_detail(detail)); }

std::optional<std::string> current() {
  std::lock_guard lock(note_mutex);
  return note;
}

}  // namespace app_lib::record_flow::failure
