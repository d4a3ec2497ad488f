// vendrel: serves generation requests for brisel over its standard input and output.
//
// Each line in is one JSON message; each generation request and each ping gets exactly one line
// out, in order, and nothing else is ever written to standard output (diagnostics go to standard
// error). The model named by a request is loaded once and kept for the requests after it; after
// LLAMA_IDLE_TIMEOUT seconds (300 unless set) without a request it is unloaded, and the process
// stays to serve the next one. "shutdown" or the end of the input ends the process.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "generator.h"
#include "llama.h"
#include "messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// Digits with an optional leading "+"; anything else, or a value out of range, is the default.
std::chrono::seconds idle_timeout_from_env() {
  constexpr std::chrono::seconds kDefault{300};
  const char* raw = std::getenv("LLAMA_IDLE_TIMEOUT");
  if (!raw) return kDefault;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return kDefault;
    value = value * 10 + digit;
  }
  // Far beyond any run: never unload.
  if (value > 100ULL * 365 * 24 * 3600) return std::chrono::seconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(value));
}

bool write_all(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

enum class Step { Continue, Stop };

Step handle(std::string_view line, vendrel::Generator& generator) {
  auto message = vendrel::parse_message(line);
  if (!message) return write_all(vendrel::error_line(message.error())) ? Step::Continue : Step::Stop;
  if (std::holds_alternative<vendrel::Shutdown>(*message)) return Step::Stop;
  std::string answer;
  if (std::holds_alternative<vendrel::Ping>(*message)) {
    answer = vendrel::pong_line();
  } else {
    auto text = generator.generate(std::get<vendrel::GenerateRequest>(*message));
    answer = text ? vendrel::response_line(*text) : vendrel::error_line(text.error());
  }
  return write_all(answer) ? Step::Continue : Step::Stop;
}

}  // namespace

int main() {
  std::setlocale(LC_NUMERIC, "C");
  llama_log_set(quiet_log, nullptr);
  llama_backend_init();
  ggml_backend_load_all();

  const auto idle_timeout = idle_timeout_from_env();
  vendrel::Generator generator;
  // The input read so far: lines from `start` on are not served yet, and the bytes before
  // `searched` hold no line feed. Each byte is looked at once, so a line of any length costs time
  // in proportion to it, however many reads it comes in.
  std::string pending;
  std::size_t start = 0;
  std::size_t searched = 0;
  auto last_request = Clock::now();
  char buffer[65536];

  for (;;) {
    // Lines already read are served before more input is waited for.
    if (auto end = pending.find('\n', searched); end != std::string::npos) {
      std::string_view line(pending.data() + start, end - start);
      start = searched = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      const Step step = handle(line, generator);
      last_request = Clock::now();
      if (step == Step::Stop) break;
      continue;
    }
    searched = pending.size();
    // Served lines go before the next read, once they are at least half of what is kept.
    if (start > 0 && start >= pending.size() - start) {
      pending.erase(0, start);
      searched -= start;
      start = 0;
    }

    int wait_ms = -1;
    if (generator.loaded() && idle_timeout != std::chrono::seconds::max()) {
      const auto left = idle_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_request);
      if (left.count() <= 0) {
        std::fprintf(stderr, "vendrel: idle for %llds, model unloaded\n", static_cast<long long>(idle_timeout.count()));
        generator.unload();
        continue;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), std::numeric_limits<int>::max()));
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the application is gone, or closed our input
    pending.append(buffer, static_cast<std::size_t>(n));
  }

  generator.unload();
  llama_backend_free();
  return 0;
}
