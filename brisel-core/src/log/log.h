// The logging facility: one writer to standard error, filtered per target.
//
// Targets are module paths ("app_lib::audio::recording_commands"). The filter is a comma-separated
// list of directives, each a level alone ("info") or a target, "=" and a level ("ort=warn"); a
// directive applies to its target and to every target below it ("a::b" covers "a::b::c"), the most
// specific directive wins, and a bare level is the default for everything else.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <filesystem>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel_core::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// Parses "error", "warn", "info", "debug", "trace" or "off" (any letter case).
std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

class Filter {
 public:
  // Parses a filter; directives that do not parse are skipped. An empty filter logs errors only.
  static Filter parse(std::string_view text);

  // The most verbose level enabled for a target.
  Level max_level(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return level != Level::Off && level <= max_level(target); }
  // The text it was parsed from.
  const std::string& text() const { return text_; }

 private:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  std::vector<Directive> directives_;
  std::string text_;
};

// Installs the filter and the standard-error writer. May be called again (tests do).
void init(std::string_view filter);

// Also writes every line to `file` (its folder is made when missing), in the same form as on
// standard error. The file is kept under `max_bytes` by moving it aside to "<file>.1" (one older
// file kept). An error says why the file cannot be written; logging to standard error goes on.
std::expected<void, std::string> add_file(const std::filesystem::path& file, std::size_t max_bytes);
// Stops writing to `file`; nothing when the log is not written there.
void remove_file(const std::filesystem::path& file);
// Runs `work` with every log file closed, so that it may rewrite or remove them in one piece;
// afterwards they are opened again (appending, made anew when gone). Lines of other threads wait
// meanwhile: `work` must not log.
void with_files_closed(const std::function<void()>& work);

bool enabled(Level level, std::string_view target);
// Control characters in the message are written as escapes (\n, \x00, ...), so every record
// stays one line whatever text it carries.
void write(Level level, std::string_view target, std::string_view message);

// Writes the process's last record (the reason start-up stopped, before it ends while background
// work may still be running) and drops every later one. It waits for the writes already under
// way, so none of them lands after it.
void write_last(Level level, std::string_view target, std::string_view message);

// `message` with its control characters escaped.
std::string one_line(std::string_view message);

// Receives every line that passes the filter, in addition to standard error; empty to remove.
// Tests use it to read what was logged.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_sink(Sink sink);

template <typename... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<A>(args)...));
}
template <typename... A>
void error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  emit(Level::Error, target, format, std::forward<A>(args)...);
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  emit(Level::Warn, target, format, std::forward<A>(args)...);
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  emit(Level::Info, target, format, std::forward<A>(args)...);
}
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  emit(Level::Debug, target, format, std::forward<A>(args)...);
}

}  // namespace brisel_core::log
