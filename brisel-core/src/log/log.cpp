/*
 * Sends log lines through one process-wide state: a filter, an spdlog logger that writes to
 * standard error and to the added files, and an optional callback sink. init makes the logger and
 * must come before add_file. write escapes a message into a single line and passes it on under the
 * shared lock, while changes to the state take the exclusive one. write does not consult the
 * filter, whereas write_last does and also ends the log: later lines are dropped until a Scope or
 * a restored state lifts the seal.
 */
#include "log/log.h"
#include "log/scope.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "sync/process_state.h"
#include "text/unicode.h"

namespace brisel_core::log {
namespace {

// The casts matter: std::isspace is undefined for negative values, which a plain char above 0x7F
// can have.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A target covers itself and what lies below it, split only at "::": "a::b" covers "a::b" and
// "a::b::c" but not "a::bc". The empty target is the default and covers everything.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

// One file the log is written to, and the sink writing it while it is open.
struct File {
  std::filesystem::path path;
  // Kept so that the file can be opened again with the same limit.
  std::size_t max_bytes = 0;
  // Null while closed. The logger's sink list holds the same pointer, which is how close_file
  // finds it there.
  std::shared_ptr<spdlog::sinks::sink> sink;
};

// The mutex guards every other member. Writers share it, so several threads may be inside the
// logger and the callback at once; the spdlog sinks used here are the kind that lock themselves.
struct State {
  std::shared_mutex mutex;
  Filter filter = Filter::parse("info");
  std::shared_ptr<spdlog::logger> logger;
  std::vector<File> files;
  Sink sink;
  bool sealed = false;
};

// Built on first call, so it is ready even for code that runs while other statics are being
// initialised.
State& state() {
  static State s;
  return s;
}

// The filter, whether a sink is set and whether the log has ended: what a test's log::Scope
// changes and puts back. The files are the program's own and are not compared.
const bool kLogEnrolled = process_state::enrol({
    .name = "the log's filter, sink and last word",
    .read = [] {
      auto& s = state();
      std::shared_lock lock(s.mutex);
      return "filter \"" + s.filter.text() + "\"" + (s.sink ? ", a sink" : "") + (s.sealed ? ", ended" : "");
    },
    .save = [] {
      auto& s = state();
      std::shared_lock lock(s.mutex);
      // The closure owns copies and not the lock, so it can run much later and takes the exclusive
      // lock itself.
      return [filter = s.filter, sink = s.sink, sealed = s.sealed] {
        auto& s = state();
        std::unique_lock lock(s.mutex);
        s.filter = filter;
        s.sink = sink;
        s.sealed = sealed;
      };
    },
});

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

}  // namespace

// Ignores ASCII case but trims nothing; Filter::parse trims before it asks. No value means the
// word is no level, which lets parse treat a bare word as a target.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = brisel_core::text::ascii_lower(text);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// Never fails: a part it cannot use is skipped and the rest still counts. "warn, net=debug, store"
// gives a default of Warn, Debug for net and Trace for store. The text is kept as given, skipped
// parts included.
Filter Filter::parse(std::string_view text) {
  Filter filter;
  filter.text_ = std::string(text);
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a default level when it is one, else a target enabled at every level.
      if (auto level = parse_level(part)) {
        filter.directives_.push_back({"", *level});
      } else {
        filter.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    const auto level = parse_level(trim(part.substr(eq + 1)));
    // Drops parts such as "=debug" and "net=loud". The split is at the first "=", so "a=b=info" is
    // dropped too, "b=info" being no level.
    if (!level || target.empty()) continue;
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

// With "warn,net=debug,net::http=error", net::http::client gets Error, net::tcp gets Debug and ui
// gets Warn. When nothing covers the target the answer is Error.
Level Filter::max_level(std::string_view target) const {
  // The longest covering target wins; among equals, the later directive.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : Level::Error;
}

// May be called again: the filter is replaced, while the logger and its open files stay. Neither
// the callback sink nor the seal is touched.
void init(std::string_view filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = Filter::parse(filter);
  if (!s.logger) {
    s.logger = std::make_shared<spdlog::logger>("brisel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    s.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %-5l %v", spdlog::pattern_time_type::utc);
    // The logger must let every level through, since Filter does the choosing; spdlog's own
    // default would drop debug and trace lines.
    s.logger->set_level(spdlog::level::trace);
    s.logger->flush_on(spdlog::level::trace);
  }
}

namespace {

// Opens (appending, made when missing) the sink of `file`; with the state's lock held.
std::expected<void, std::string> open_file(State& s, File& file) {
  try {
    std::error_code ec;
    // An error here is ignored on purpose of the next step: if the folder is unusable, opening the
    // file fails and supplies the message.
    std::filesystem::create_directories(file.path.parent_path(), ec);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.path.string(), file.max_bytes, 1);
    // The logger's set_pattern reached only the sinks it had at that time, so a sink added later
    // needs the same pattern set on it.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %-5l %v", spdlog::pattern_time_type::utc));
    file.sink = sink;
    s.logger->sinks().push_back(std::move(sink));
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// Flushes and closes the sink of `file`; with the state's lock held.
void close_file(State& s, File& file) {
  // A file that failed to reopen has no sink and is passed over. Otherwise both references must
  // go, the logger's and the entry's, before the file is really closed.
  if (!file.sink) return;
  file.sink->flush();
  auto& sinks = s.logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), file.sink), sinks.end());
  file.sink.reset();
}

}  // namespace

// A file that cannot be opened is not remembered, so with_files_closed will not try it later.
std::expected<void, std::string> add_file(const std::filesystem::path& file, std::size_t max_bytes) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.logger) return std::unexpected(std::string("logging has not started"));
  File added{file, max_bytes, nullptr};
  if (auto opened = open_file(s, added); !opened) return opened;
  s.files.push_back(std::move(added));
  return {};
}

void remove_file(const std::filesystem::path& file) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // Close before erasing: dropping only the entry would leave the logger's reference alive and
  // still writing. Paths are compared as given, without resolving them, so pass the same form as
  // to add_file.
  for (auto& f : s.files) {
    if (f.path == file) close_file(s, f);
  }
  std::erase_if(s.files, [&](const File& f) { return f.path == file; });
}

// The exclusive lock is held throughout, so lines from other threads wait until the files are open
// again. `work` must not log or call anything else here that takes the lock, as the mutex is not
// recursive.
void with_files_closed(const std::function<void()>& work) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  for (auto& file : s.files) close_file(s, file);
  work();
  for (auto& file : s.files) {
    if (!s.logger) break;
    // A file that fails here keeps its entry without a sink, so the next call tries it again.
    if (auto opened = open_file(s, file); !opened) {
      // Standard error still gets every line; only this file stops.
      std::fprintf(stderr, "The log file %s could not be opened again: %s\n", file.path.c_str(), opened.error().c_str());
    }
  }
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(level, target);
}

std::string one_line(std::string_view message) {
  // Messages carry texts from pages and files; a control character could forge or hide a line.
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    // Compared as unsigned so that bytes from 0x80 up, the parts of longer UTF-8 characters, pass
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", byte); break;
    }
  }
  return out;
}

// The callback runs with the shared lock held, so it must not call back into the log.
void write(Level level, std::string_view target, std::string_view message) {
  const std::string line = one_line(message);
  auto& s = state();
  std::shared_lock lock(s.mutex);
  if (s.sealed) return;
  // The line is an argument and not the format string, so braces in a message stay plain text.
  if (s.logger) s.logger->log(to_spdlog(level), "{}: {}", target, line);
  if (s.sink) s.sink(level, target, line);
}

void write_last(Level level, std::string_view target, std::string_view message) {
  const std::string line = one_line(message);
  auto& s = state();
  // The exclusive lock waits for writes under way, so none of them can land after the last line.
  std::unique_lock lock(s.mutex);
  if (s.sealed) return;
  // Set before the filter is asked: a last line that is filtered out still ends the log.
  s.sealed = true;
  if (!s.filter.enabled(level, target)) return;
  if (s.logger) s.logger->log(to_spdlog(level), "{}: {}", target, line);
  if (s.sink) s.sink(level, target, line);
}

Scope::Scope(std::string_view filter, Sink sink) {
  auto& s = state();
  {
    // Saved before init overwrites it, and in a block of its own because init takes the same lock.
    std::unique_lock lock(s.mutex);
    filter_ = s.filter;
  }
  init(filter);
  std::unique_lock lock(s.mutex);
  sink_ = std::exchange(s.sink, std::move(sink));
  // Lifts the seal, so the scope can log even after write_last.
  sealed_ = std::exchange(s.sealed, false);
}

// Puts back what this scope found, so nested scopes must end in reverse order. A logger made by
// the constructor's init stays.
Scope::~Scope() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter_);
  s.sink = std::move(sink_);
  s.sealed = sealed_;
}

// Once this returns, no write is still inside the earlier callback. An empty sink turns the
// callback off.
void set_sink(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.sink = std::move(sink);
}

}  // namespace brisel_core::log
