#include "diag/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <forward_list>
#include <mutex>
#include <atomic>

#include "sync/process_state.h"
#include "text/unicode.h"

namespace brisel_core::diag {
namespace {

// Set at most once; notes read it without a lock.
std::atomic<const std::filesystem::path*> PATH{nullptr};
std::mutex WRITE;

// Every path once set, kept until the process ends: a note may still be reading one that a scope
// has since put aside. Held from a pointer that is never freed, so the list outlives the static
// objects' end (a late note from another thread) and nothing set here counts as lost.
std::mutex KEPT;
std::forward_list<std::filesystem::path>& kept_paths() {
  static auto* kept = new std::forward_list<std::filesystem::path>;
  return *kept;
}

// A scope (PathScope) points the notes elsewhere for a test; a case that leaves them pointed
// elsewhere is told. Put back by pointer: a path once set is never freed.
const bool kPathEnrolled = process_state::enrol({
    .name = "the diagnostic notes' file",
    .read = [] {
      const auto* p = PATH.load();
      return p ? "\"" + p->string() + "\"" : std::string("(none)");
    },
    .save = [] { return [was = PATH.load()] { PATH.store(was); }; },
});

}  // namespace

std::filesystem::path older_file(const std::filesystem::path& path) {
  std::filesystem::path older = path;
  return older.replace_extension("log.1");
}

bool set_path(std::filesystem::path path) {
  std::lock_guard lock(KEPT);
  auto& kept = kept_paths();
  const std::filesystem::path* held = &kept.emplace_front(std::move(path));
  const std::filesystem::path* expected = nullptr;
  if (PATH.compare_exchange_strong(expected, held)) return true;
  kept.pop_front();
  return false;
}

// A note may still be reading the scope's path on another thread, so that path is never freed.
PathScope::PathScope() : before_(PATH.exchange(nullptr)) {}

PathScope::~PathScope() { PATH.exchange(before_); }

std::string format_line(std::chrono::system_clock::time_point time, std::string_view event, std::string_view detail) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 work too: one millisecond before the epoch
  // prints as 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss tod{ms - day};
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));

  std::string tag;
  for (char c : event) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') tag.push_back(c);
  }
  std::string text = text::collapse_unicode_space(detail);
  // The limit counts characters, not bytes: 300 stay whole, 301 become the first 300 plus "...".
  if (text::count_chars(text) > kDetailChars) text = std::string(text::first_chars(text, kDetailChars)) + "...";
  return std::string(stamp) + " [" + tag + "] " + text + "\n";
}

void note(std::string_view event, std::string_view detail) {
  const std::filesystem::path* path = PATH.load();
  if (!path) return;
  const std::string line = format_line(std::chrono::system_clock::now(), event, detail);
  std::lock_guard lock(WRITE);
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  // A file of exactly 262144 bytes is still appended to. A missing file sets `ec` and skips the
  // rename, which otherwise replaces an earlier older file.
  if (!ec && size > kRotateBytes) std::filesystem::rename(*path, older_file(*path), ec);
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // write may take only part of the line, so the loop goes on from `done`. An interrupted call is
  // tried again; another failure drops the rest.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace brisel_core::diag
