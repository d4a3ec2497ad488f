/*
 * Runs the on-device model in a separate `vendrel` process and talks to it over its standard input
 * and output. A caller takes an Exchange, passes it to ensure_running to get a child for its model
 * file, then to send_request for the answer, and holds the Exchange throughout. spawn starts two
 * threads beside the child: one pings it, the other unloads it once it has been idle too long.
 * They share the atomic flags running_, shutdown_flag_ and active_ with the callers, while small
 * mutexes guard the child pointer, the model path and the activity time. shutdown works without
 * the exchange, so it can also stop a child in mid-answer.
 */
#include "summary/summary_engine/sidecar.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <system_error>

#include "llm/builtin.h"
#include "log/log.h"
#include "process/streamed_child.h"
#include "text/unicode.h"

namespace app_lib::summary::summary_engine::sidecar {
namespace {

namespace fs = std::filesystem;
using brisel_core::process::LineRead;
using brisel_core::process::StreamedChild;
using brisel_core::sync::CancelToken;
using brisel_core::sync::Duration;
using brisel_core::sync::SteadyTime;

constexpr std::string_view kTarget = "app_lib::summary::summary_engine::sidecar";
constexpr std::uint64_t kDefaultIdleTimeout = 300;

// Copies the value at once, because the pointer from getenv may not survive a later change of the
// environment. A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The error_code overload keeps the search from throwing: a path that cannot be examined counts as
// absent.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The first entry whose name is UTF-8, begins with "vendrel" and does not end in ".d" (a build's
// dependency folder), in listing order. Unreadable folders and entries are passed over.
std::optional<fs::path> fuzzy_match(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (brisel_core::text::is_valid_utf8(name) && name.starts_with("vendrel") && !name.ends_with(".d")) return it->path();
  }
  return std::nullopt;
}

// Looks a program up the way a shell does. A name with a slash is taken as a path and returned
// unchecked; otherwise the first PATH folder with an executable entry of that name wins.
std::optional<fs::path> find_in_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return fs::path(program);
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current folder: "/usr/bin::/opt" is tried as "/usr/bin", "."
    // and "/opt".
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Tested only after the candidate, so the last entry, which has no colon behind it, is still
    // tried.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Fractions are cut off, not rounded: a span of 1500 ms reads "1s".
std::string seconds_text(Duration span) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + "s"; }

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

// ---- finding the program and the idle time-out ----

ProgramSearch ProgramSearch::from_environment() {
  ProgramSearch search;
  search.vendrel_env = env("BRISEL_VENDREL");
  std::error_code ec;
  // The link names the running executable whatever the working folder is. If it cannot be read,
  // exe_dir stays empty and find_program skips that place.
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec && exe.has_parent_path()) search.exe_dir = exe.parent_path();
  if (auto target = env("TARGET")) search.target_triple = *target;
  if (auto dir = env("RESOURCE_DIR")) search.resource_dir = fs::path(*dir);
  if (auto dir = env("BRISEL_APP_SRC_DIR")) search.app_source_dir = fs::path(*dir);
  return search;
}

// The first hit wins, and a hit only has to exist; whether it can be executed shows when it is
// started. In the executable's folder and in RESOURCE_DIR, the exact name with the target triple
// goes before a looser match on the prefix.
std::expected<fs::path, SidecarError> find_program(const ProgramSearch& search) {
  // A BRISEL_VENDREL that is empty or names no existing file is passed over without an error, and
  // the search goes on.
  if (search.vendrel_env && !search.vendrel_env->empty() && file_exists(*search.vendrel_env)) {
    brisel_core::log::info(kTarget, "Using vendrel from BRISEL_VENDREL: {}", *search.vendrel_env);
    return fs::path(*search.vendrel_env);
  }
  const std::string exact = "vendrel-" + search.target_triple;
  if (search.exe_dir) {
    brisel_core::log::info(kTarget, "Searching for vendrel relative to executable: {}", search.exe_dir->string());
    if (const auto path = *search.exe_dir / exact; file_exists(path)) {
      brisel_core::log::info(kTarget, "Found exact match next to executable: {}", path.string());
      return path;
    }
    brisel_core::log::info(kTarget, "Attempting fuzzy match in exe dir: {}", search.exe_dir->string());
    if (auto path = fuzzy_match(*search.exe_dir)) {
      brisel_core::log::info(kTarget, "Found fuzzy match next to executable: {}", path->string());
      return *path;
    }
  }
  if (search.resource_dir) {
    brisel_core::log::info(kTarget, "Searching for vendrel in RESOURCE_DIR: {}", search.resource_dir->string());
    if (const auto path = *search.resource_dir / exact; file_exists(path)) {
      brisel_core::log::info(kTarget, "Found exact match in RESOURCE_DIR: {}", path.string());
      return path;
    }
    if (auto path = fuzzy_match(*search.resource_dir)) {
      brisel_core::log::info(kTarget, "Found fuzzy match in RESOURCE_DIR: {}", path->string());
      return *path;
    }
  } else {
    brisel_core::log::warn(kTarget, "RESOURCE_DIR environment variable not set");
  }
  if (search.app_source_dir) {
    const fs::path parent = search.app_source_dir->parent_path();
    const fs::path root = parent.parent_path();
    // For /work/brisel/app/src the parent is /work/brisel/app and the root /work/brisel. A path
    // too short for two steps up, such as "src" (empty parent) or "/src" (parent and root both
    // "/"), ends the search with this error instead of the general one below.
    if (parent.empty() || root.empty() || root == parent) return std::unexpected(SidecarError::failed("Failed to determine project root"));
    for (const char* build : {"build", "build-debug"}) {
      for (const char* name : {"vendrel", "vendrel.exe"}) {
        if (const auto path = root / build / "bin" / name; file_exists(path)) {
          brisel_core::log::info(kTarget, "Using dev vendrel: {}", path.string());
          return path;
        }
      }
    }
  }
  return std::unexpected(
      SidecarError::failed("The vendrel program file was not found. Build it with `make build` (it lands in build/bin beside brisel), "
                           "or name it with the BRISEL_VENDREL environment variable."));
}

// Zero is a valid value and is not replaced by the default; the child then counts as idle too long
// after one full second.
std::uint64_t parse_idle_timeout(const char* value) {
  if (!value) return kDefaultIdleTimeout;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultIdleTimeout;
  std::uint64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultIdleTimeout;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and passes;
    // for a 6 the bound drops to 1844674407370955160 and the value is refused.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultIdleTimeout;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

// ---- the manager ----

struct SidecarManager::Loops {
  // Both threads keep a pointer to this token, so a Loops object must stay at its heap address
  // until they are joined. Passing the unique_ptr around does not move it.
  CancelToken stop;
  std::thread health;
  std::thread idle;
};

std::expected<std::shared_ptr<SidecarManager>, SidecarError> SidecarManager::create(SidecarOptions options) {
  auto program = find_program(ProgramSearch::from_environment());
  if (!program) return std::unexpected(program.error());
  return std::make_shared<SidecarManager>(std::move(*program), parse_idle_timeout(std::getenv("LLAMA_IDLE_TIMEOUT")), std::move(options));
}

// The initialisers build on each other: clock_ refers to the clock that options_ keeps alive, and
// last_activity_ reads clock_. The members must therefore stay declared in that order in the
// class.
SidecarManager::SidecarManager(fs::path program, std::uint64_t idle_timeout_seconds, SidecarOptions options)
    : program_(std::move(program)),
      idle_timeout_(idle_timeout_seconds),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : *brisel_core::sync::system_clock()),
      last_activity_(clock_.now()) {
  brisel_core::log::info(kTarget, "SidecarManager initialized with idle timeout: {}s", idle_timeout_);
  brisel_core::log::info(kTarget, "Helper binary path: {}", program_.string());
}

SidecarManager::~SidecarManager() {
  shutdown_flag_ = true;
  brisel_core::log::debug(kTarget, "SidecarManager dropped");
  // The threads use this manager's members, so they are joined before any member is destroyed. An
  // idle loop that is just unloading the child finishes first, and the check below then finds no
  // child.
  stop_loops();
  // A child must not outlive the manager that alone can reach it.
  if (current_child()) shutdown();
}

// ---- exchanges ----

SidecarManager::Exchange::~Exchange() {
  // A moved-from Exchange has no manager and must release nothing.
  if (!manager_) return;
  manager_->unlock_exchange();
  // Counted down only after the unlock, so whoever reads zero in active_ knows that no counted
  // exchange still holds the lock.
  if (counted_) --manager_->active_;
}

// Emptying the source leaves exactly one object to release the lock when an Exchange is returned
// by value.
SidecarManager::Exchange::Exchange(Exchange&& other) noexcept : manager_(other.manager_), counted_(other.counted_) { other.manager_ = nullptr; }

std::optional<SidecarManager::Exchange> SidecarManager::begin_exchange(const CancelToken* cancel) { return acquire_exchange(cancel, true); }

std::optional<SidecarManager::Exchange> SidecarManager::acquire_exchange(const CancelToken* cancel, bool counted) {
  // Counted before the wait, so a generation that is still queued already holds off new health
  // pings and the idle unload.
  if (counted) ++active_;
  std::uint64_t watch = 0;
  if (cancel) {
    // The callback briefly takes exchange_mutex_ before it notifies. Otherwise the wake-up could
    // fall between a waiter's check of its condition and its going to sleep, and be lost.
    watch = cancel->on_cancel([this] {
      { std::lock_guard lock(exchange_mutex_); }
      exchange_free_.notify_all();
    });
  }
  bool acquired = false;
  {
    std::unique_lock lock(exchange_mutex_);
    const auto cancelled = [cancel] { return cancel && cancel->is_cancelled(); };
    ++exchange_waiters_;
    exchange_free_.wait(lock, [&] { return !exchange_held_ || cancelled(); });
    --exchange_waiters_;
    // Cancellation goes first: a cancelled caller gets nothing even if the lock is free.
    if (!cancelled()) {
      exchange_held_ = true;
      acquired = true;
    }
  }
  // Removed on both outcomes, so the token keeps no callback that points to this manager.
  // exchange_mutex_ is already released here, as the callback locks it too.
  if (cancel) cancel->remove_on_cancel(watch);
  if (!acquired) {
    if (counted) --active_;
    return std::nullopt;
  }
  return Exchange(this, counted);
}

// The lock is a flag under a mutex, not a held std::mutex, so an Exchange may be released on
// another thread than the one that took it.
void SidecarManager::unlock_exchange() {
  {
    std::lock_guard lock(exchange_mutex_);
    exchange_held_ = false;
  }
  exchange_free_.notify_all();
}

// Hands out a shared reference, so a caller can finish its read on the child even when shutdown
// drops child_ meanwhile.
std::shared_ptr<StreamedChild> SidecarManager::current_child() const {
  std::lock_guard lock(child_ptr_mutex_);
  return child_;
}

std::uint64_t SidecarManager::seconds_idle() const {
  std::lock_guard lock(activity_mutex_);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - last_activity_).count());
}

void SidecarManager::update_activity() {
  std::lock_guard lock(activity_mutex_);
  last_activity_ = clock_.now();
}

// The unnamed Exchange parameter is proof that the caller holds the lock; without it, two callers
// could replace each other's child.
std::expected<void, SidecarError> SidecarManager::ensure_running(Exchange&, const fs::path& model_path) {
  {
    std::lock_guard lock(model_mutex_);
    // Paths are compared as written, not resolved, so another spelling of the same file restarts
    // the child. running_ is also false after a failed ping, which leads to a restart here as
    // well.
    if (current_model_ && *current_model_ == model_path && running_) {
      // A child that exited (killed while idle, say) is known to be gone: the request goes to a
      // new one instead of failing on its closed input until the next ping.
      auto child = current_child();
      if (child && !child->has_ended()) {
        brisel_core::log::debug(kTarget, "Sidecar already running with correct model");
        update_activity();
        return {};
      }
      brisel_core::log::warn(kTarget, "Sidecar has ended, starting a new one");
    }
  }
  // Called after model_mutex_ is released, because shutdown locks that mutex itself and would
  // otherwise deadlock. With no child yet, it only resets the state.
  shutdown();
  return spawn(model_path);
}

std::expected<void, SidecarError> SidecarManager::spawn(const fs::path& model_path) {
  brisel_core::log::info(kTarget, "Spawning vendrel sidecar");
  brisel_core::log::info(kTarget, "Model path: {}", model_path.string());
  const auto nice = find_in_path(options_.nice_program);
  if (!nice) {
    return std::unexpected(
        SidecarError::failed("Failed to spawn vendrel at " + quoted(program_), std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  // `nice` replaces itself with the program, so waiting and killing act on vendrel itself. A
  // program file that cannot be executed therefore does not fail here but shows up later as closed
  // output. The child is given the parsed time-out: a malformed setting reaches it as 300.
  auto child = StreamedChild::start(*nice, {options_.nice_program, "-n", "10", program_.string()},
                                    {.environment = {{"LLAMA_IDLE_TIMEOUT", std::to_string(idle_timeout_)}}});
  if (!child) return std::unexpected(SidecarError::failed("Failed to spawn vendrel at " + quoted(program_), child.error()));
  {
    // Same order as in shutdown, child_lock_ before child_ptr_mutex_; the reverse order in either
    // place could deadlock.
    std::lock_guard life(child_lock_);
    std::lock_guard lock(child_ptr_mutex_);
    child_ = std::shared_ptr<StreamedChild>(std::move(*child));
  }
  {
    std::lock_guard lock(model_mutex_);
    current_model_ = model_path;
  }
  running_ = true;
  // shutdown has left this flag set. It must be cleared before the loops start, or they would exit
  // at their first tick.
  shutdown_flag_ = false;
  update_activity();
  brisel_core::log::info(kTarget, "Sidecar spawned successfully");
  start_loops();
  return {};
}

// Turns the outcome of one line read into an answer or an error. A time-out comes back without a
// text, because only the callers know the limit to name in it.
std::expected<std::string, SidecarError> SidecarManager::read_response(StreamedChild* child, SteadyTime deadline, const CancelToken* cancel) {
  if (!child) return std::unexpected(SidecarError::failed("Sidecar not running"));
  LineRead read = child->read_line(clock_, deadline, cancel);
  switch (read.kind) {
    case LineRead::Kind::Line:
      return trimmed(read.text);
    case LineRead::Kind::End:
      return std::unexpected(SidecarError::failed("Sidecar closed stdout (process may have crashed)"));
    case LineRead::Kind::Failed:
      return std::unexpected(SidecarError::failed("Failed to read response from stdout", read.text));
    case LineRead::Kind::Cancelled:
      return std::unexpected(SidecarError::cancelled("Generation cancelled by user"));
    case LineRead::Kind::TimedOut:
      break;
  }
  return std::unexpected(SidecarError::timed_out());
}

std::expected<std::string, SidecarError> SidecarManager::send_request(Exchange&, std::string_view line, Duration limit, const CancelToken* cancel) {
  auto child = current_child();
  if (!child) return std::unexpected(SidecarError::failed("Sidecar not running"));
  if (auto written = child->write(line, cancel); !written) {
    // A write can fail because the cancel interrupted it; that is reported as a cancellation, not
    // as a broken child.
    if (cancel && cancel->is_cancelled()) return std::unexpected(SidecarError::cancelled("Generation cancelled by user"));
    return std::unexpected(SidecarError::failed("Failed to write request to stdin", written.error().message()));
  }
  if (auto written = child->write("\n", cancel); !written) {
    if (cancel && cancel->is_cancelled()) return std::unexpected(SidecarError::cancelled("Generation cancelled by user"));
    return std::unexpected(SidecarError::failed("Failed to write newline", written.error().message()));
  }
  // The deadline is taken after the write, so the time spent sending a long prompt does not count
  // against the answer.
  auto answer = read_response(child.get(), clock_.now() + limit, cancel);
  if (!answer && answer.error().kind == SidecarError::Kind::TimedOut) {
    brisel_core::log::error(kTarget, "Request timeout after {}, shutting down sidecar", seconds_text(limit));
    // Drops this function's own reference first, so that it does not keep the child object alive
    // past the shutdown.
    child.reset();
    // The child has to go: its late answer would otherwise be read as the reply to the next
    // request. The caller sees Kind::Failed with a text, not Kind::TimedOut.
    shutdown();
    return std::unexpected(SidecarError::failed("Request timed out after " + seconds_text(limit)));
  }
  if (answer) update_activity();
  return answer;
}

// The ping takes an uncounted exchange and does not call update_activity, so pinging an idle child
// does not postpone its unloading.
std::expected<void, SidecarError> SidecarManager::send_ping(const CancelToken* stop) {
  // Behind a generation the ping waits its turn; its own limit starts once it is written.
  auto exchange = acquire_exchange(stop, false);
  // Stopped while waiting: the loop ends at its next look at the flag.
  if (!exchange || shutdown_flag_) return {};
  auto child = current_child();
  if (!child) return std::unexpected(SidecarError::failed("Sidecar not running"));
  if (auto written = child->write(brisel_core::llm::builtin::kPingLine); !written) {
    return std::unexpected(SidecarError::failed("Failed to write ping", written.error().message()));
  }
  if (auto written = child->write("\n"); !written) return std::unexpected(SidecarError::failed("Failed to write newline", written.error().message()));
  auto line = read_response(child.get(), clock_.now() + options_.ping_limit, stop);
  if (!line) {
    switch (line.error().kind) {
      case SidecarError::Kind::Cancelled:
        return {};
      // Unlike send_request, this leaves the child running. The health loop marks it unhealthy,
      // and the next ensure_running replaces it.
      case SidecarError::Kind::TimedOut:
        return std::unexpected(SidecarError::failed("Request timed out after " + seconds_text(options_.ping_limit)));
      case SidecarError::Kind::Failed:
        return std::unexpected(line.error());
    }
  }
  if (auto pong = brisel_core::llm::builtin::check_pong(*line); !pong) return std::unexpected(SidecarError::failed(pong.error()));
  return {};
}

// Takes no exchange, because send_request, ensure_running and the idle unload call it while
// holding one. It does not join the loops either, since the idle loop runs it on its own thread
// and cannot join itself; the flag makes them leave at their next tick.
void SidecarManager::shutdown() {
  shutdown_flag_ = true;
  // Held to the end, so a second caller waits for the first and then finds no child left to stop.
  std::lock_guard life(child_lock_);
  auto child = current_child();
  // A child marked unhealthy is sent no message, but it still gets the exit grace before the kill.
  if (child && running_) {
    // Errors are of no interest: a child that cannot read this is killed below.
    (void)child->write(brisel_core::llm::builtin::kShutdownLine);
    (void)child->write("\n");
  }
  if (child) {
    // Its input stays open meanwhile: the child ends because it was asked to, not because its
    // input closed.
    if (auto status = child->wait_until(clock_, clock_.now() + options_.exit_grace)) {
      brisel_core::log::info(kTarget, "Sidecar exited with status: {}", status->text());
    } else {
      brisel_core::log::warn(kTarget, "Sidecar didn't exit gracefully, killing");
      child->kill();
    }
    child->close_input();
  }
  {
    // A reader still holding the child keeps its output until its read ends.
    std::lock_guard lock(child_ptr_mutex_);
    child_.reset();
  }
  {
    std::lock_guard lock(model_mutex_);
    current_model_.reset();
  }
  running_ = false;
  brisel_core::log::info(kTarget, "Sidecar shutdown complete");
}

// The flag is set before the drain begins, so the loops stop pinging and unloading while requests
// finish. Queued generations count as active too, so they are waited for as well.
void SidecarManager::shutdown_gracefully() {
  brisel_core::log::info(kTarget, "Initiating graceful shutdown of sidecar");
  shutdown_flag_ = true;
  const SteadyTime start = clock_.now();
  while (true) {
    const std::size_t active = active_.load();
    if (active == 0) {
      brisel_core::log::info(kTarget, "No active requests, proceeding with shutdown");
      break;
    }
    // Looked at once per drain_check, so the wait can overrun by about one step: with the
    // defaults, roughly 600.5 s at most. A generation still reading then loses its child and gets
    // an error.
    if (clock_.now() - start > options_.drain_limit) {
      brisel_core::log::warn(kTarget, "Timed out waiting for active requests ({} active), forcing shutdown", active);
      break;
    }
    brisel_core::log::debug(kTarget, "Waiting for {} active requests to complete...", active);
    clock_.sleep_for(options_.drain_check);
  }
  shutdown();
}

// ---- the loops ----

void SidecarManager::start_loops() {
  // The earlier threads must be joined before loops_ is replaced: destroying a std::thread that is
  // still joinable ends the whole process.
  stop_loops();
  auto loops = std::make_unique<Loops>();
  loops->health = std::thread([this, stop = &loops->stop] { health_check_loop(*stop); });
  loops->idle = std::thread([this, stop = &loops->stop] { idle_check_loop(*stop); });
  std::lock_guard lock(loops_mutex_);
  loops_ = std::move(loops);
}

// The loops of an earlier child end here: neither can be waiting on anything the caller holds
// (their waits end with `stop`, and the exchange they would need is the caller's).
void SidecarManager::stop_loops() {
  std::unique_ptr<Loops> loops;
  {
    std::lock_guard lock(loops_mutex_);
    // Moved out under the mutex but joined outside it; a second caller finds nothing and returns,
    // so each thread is joined once.
    loops = std::move(loops_);
  }
  if (!loops) return;
  loops->stop.cancel();
  if (loops->health.joinable()) loops->health.join();
  if (loops->idle.joinable()) loops->idle.join();
}

// The first tick comes at once, usually while the generation that caused the spawn is still
// active, so it sends no ping.
void SidecarManager::health_check_loop(const CancelToken& stop) {
  SteadyTime next = clock_.now();
  while (clock_.sleep_until(next, &stop)) {
    next += options_.health_interval;
    if (shutdown_flag_) {
      brisel_core::log::info(kTarget, "Health check loop: shutdown flag set, exiting");
      brisel_core::log::debug(kTarget, "Health check loop exited");
      return;
    }
    if (!running_) {
      brisel_core::log::debug(kTarget, "Health check loop: sidecar unhealthy, skipping ping");
    } else if (active_ == 0) {
      brisel_core::log::debug(kTarget, "Health check: sending ping");
      if (auto ping = send_ping(&stop); !ping) {
        brisel_core::log::warn(kTarget, "Health check failed: {}", ping.error().chain());
        // The loop keeps ticking but sends no more pings; a new spawn sets the flag again and
        // brings new loops.
        running_ = false;
      }
    }
    // A tick that came late (a ping waited its turn) does not make the next ones come sooner.
    if (const auto now = clock_.now(); next <= now) next = now + options_.health_interval;
  }
}

void SidecarManager::idle_check_loop(const CancelToken& stop) {
  SteadyTime next = clock_.now();
  while (clock_.sleep_until(next, &stop)) {
    next += options_.idle_interval;
    if (shutdown_flag_) {
      brisel_core::log::info(kTarget, "Idle check loop: shutdown flag set, exiting");
      brisel_core::log::debug(kTarget, "Idle check loop exited");
      return;
    }
    if (active_ == 0) {
      std::uint64_t idle = seconds_idle();
      brisel_core::log::debug(kTarget, "Idle check: {}s since last activity", idle);
      // The idle time must exceed the time-out, and it is only looked at on ticks. With 300 s and
      // a tick every 60 s, a child last used 10 s before a tick is seen at 10, 70, 130, 190, 250
      // and 310 s, and unloaded at 310.
      if (idle > idle_timeout_ && unload_if_still_idle(idle, stop)) {
        brisel_core::log::debug(kTarget, "Idle check loop exited");
        return;
      }
    } else {
      // Keeps the idle time short during a long generation. Should it fail or be cancelled, which
      // send_request does not count as activity, idling is measured from about the last tick.
      update_activity();
    }
    if (const auto now = clock_.now(); next <= now) next = now + options_.idle_interval;
  }
}

// Unloading takes the exchange, so no generation is between its start and its answer. A health
// ping may hold it for a moment (it counts as no activity): the unload waits for it. A generation
// that started or ended meanwhile made the child busy again, and the next tick looks anew.
bool SidecarManager::unload_if_still_idle(std::uint64_t& idle, const CancelToken& stop) {
  if (active_ != 0) return false;
  auto exchange = acquire_exchange(&stop, false);
  // Looked at again because the wait may have been long; a generation now queued behind this
  // exchange also shows in active_ and saves the child.
  if (!exchange || shutdown_flag_ || active_ != 0) return false;
  idle = seconds_idle();
  if (idle <= idle_timeout_) return false;
  brisel_core::log::info(kTarget, "Sidecar idle for {}s (timeout: {}s), shutting down", idle, idle_timeout_);
  // The exchange is still held here, so a generation arriving now waits until the child is gone,
  // and its ensure_running then starts a new one.
  shutdown();
  return true;
}

}  // namespace app_lib::summary::summary_engine::sidecar
