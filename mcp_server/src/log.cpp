/*
 * Writes levelled diagnostic lines to standard error. One atomic threshold decides what passes; it
 * starts at Error and the environment can replace it. A write checks the threshold, builds the
 * complete line in memory and takes the mutex only for the output itself, so lines from several
 * threads do not mix.
 */
#include "log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace brisel_mcp::log {
namespace {

std::atomic<Level> current{Level::Error};
std::mutex write_mutex;

const char* name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

}  // namespace

void init_from_environment() {
  const char* value = std::getenv("BRISEL_MCP_LOG");
  if (!value) return;
  std::string text(value);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Text that matches none of these names leaves the level as it was, so a misspelt value changes
  // nothing.
  if (text == "off") current = Level::Off;
  else if (text == "error") current = Level::Error;
  else if (text == "warn") current = Level::Warn;
  else if (text == "info") current = Level::Info;
  else if (text == "debug") current = Level::Debug;
  else if (text == "trace") current = Level::Trace;
}

// A higher value is more verbose: with the threshold at Warn (2), Error (1) passes and Info (3)
// does not. Off is excluded first because, as 0, it would pass under every threshold.
bool enabled(Level level) { return level != Level::Off && level <= current.load(); }

void write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // One record per line: line breaks inside the message are written as "\n".
  std::string line;
  line.reserve(message.size() + 48);
  line += stamp;
  line += ' ';
  line += name(level);
  line += " brisel_mcp: ";
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  std::lock_guard lock(write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brisel_mcp::log
