// The manager of the `vendrel` child that runs the on-device model: it finds the program, starts
// it at lowered priority for a model file, exchanges request and answer lines with it (see
// brisel_core::llm::builtin for the lines), pings it while idle, unloads it after an idle
// time-out, and shuts it down on request.
//
// One exchange at a time: an `Exchange` holds the manager's exchange lock from before the child is
// made ready until the answer has been read (or the child stopped), so two generations never take
// each other's answer line or restart each other's child, and a health ping never reads a
// generation's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sync/cancel_token.h"
#include "sync/clock.h"

namespace brisel_core::process {
class StreamedChild;
}

namespace app_lib::summary::summary_engine::sidecar {

// A failure, its text for the user, and the cause beneath it (the system's reason, say) for logs.
struct SidecarError {
  enum class Kind { Failed, Cancelled, TimedOut };
  Kind kind = Kind::Failed;
  std::string message;
  std::string cause;  // may be empty
  // "message: cause", or the message alone.
  std::string chain() const { return cause.empty() ? message : message + ": " + cause; }

  static SidecarError failed(std::string message, std::string cause = {}) { return {Kind::Failed, std::move(message), std::move(cause)}; }
  static SidecarError cancelled(std::string message) { return {Kind::Cancelled, std::move(message), {}}; }
  static SidecarError timed_out() { return {Kind::TimedOut, {}, {}}; }
};

// Where the program file is looked for, in this order. `from_environment` reads them from
// BRISEL_VENDREL, the running executable's folder, TARGET, RESOURCE_DIR and BRISEL_APP_SRC_DIR.
struct ProgramSearch {
  std::optional<std::string> vendrel_env{};            // BRISEL_VENDREL
  std::optional<std::filesystem::path> exe_dir{};      // none when it cannot be determined
  std::string target_triple = "x86_64-apple-darwin";  // TARGET
  std::optional<std::filesystem::path> resource_dir{};  // RESOURCE_DIR
  // The desktop application's source folder (app/src) when run from a source checkout: the build
  // outputs below the project root two levels above are the development fallback.
  std::optional<std::filesystem::path> app_source_dir{};  // BRISEL_APP_SRC_DIR

  static ProgramSearch from_environment();
};

// The `vendrel` program file, or the error that says how to get one.
std::expected<std::filesystem::path, SidecarError> find_program(const ProgramSearch& search);

// The idle time-out in seconds from LLAMA_IDLE_TIMEOUT's value: decimal digits with one optional
// leading "+"; anything else (unset, empty, a sign, white space, out of range) gives 300.
std::uint64_t parse_idle_timeout(const char* value);

// The loops' intervals and the limits the manager applies, and its clock. Tests shorten or drive
// them; the application uses the defaults.
struct SidecarOptions {
  std::shared_ptr<brisel_core::sync::Clock> clock{};  // none: the system clock
  brisel_core::sync::Duration health_interval = std::chrono::seconds(30);
  brisel_core::sync::Duration idle_interval = std::chrono::seconds(60);
  brisel_core::sync::Duration ping_limit = std::chrono::seconds(5);
  brisel_core::sync::Duration exit_grace = std::chrono::seconds(3);
  brisel_core::sync::Duration drain_check = std::chrono::milliseconds(500);
  brisel_core::sync::Duration drain_limit = std::chrono::seconds(600);
  // The program that lowers the child's priority, looked up in PATH.
  std::string nice_program = "nice";
};

class SidecarManager {
 public:
  // Finds the program (ProgramSearch::from_environment) and reads LLAMA_IDLE_TIMEOUT. No child yet.
  static std::expected<std::shared_ptr<SidecarManager>, SidecarError> create(SidecarOptions options = {});
  // A manager for a known program file and idle time-out.
  SidecarManager(std::filesystem::path program, std::uint64_t idle_timeout_seconds, SidecarOptions options = {});
  // Ends the loops and stops a child still running.
  ~SidecarManager();
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  // The exchange lock, held for as long as this lives. A generation's exchange is counted among
  // the active requests from the moment it starts waiting for the lock.
  class Exchange {
   public:
    ~Exchange();
    Exchange(Exchange&& other) noexcept;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    Exchange& operator=(Exchange&&) = delete;

   private:
    friend class SidecarManager;
    Exchange(SidecarManager* manager, bool counted) : manager_(manager), counted_(counted) {}
    SidecarManager* manager_;
    bool counted_;
  };

  // Waits for the exchange lock; none when `cancel` is cancelled first.
  std::optional<Exchange> begin_exchange(const brisel_core::sync::CancelToken* cancel);

  // Afterwards a child started for `model_path` runs: the running one when it was started for the
  // same file and is healthy, else a new one after the old one is shut down.
  std::expected<void, SidecarError> ensure_running(Exchange& exchange, const std::filesystem::path& model_path);

  // Writes `line` and reads the answer line (trimmed) within `limit`, counted from the end of the
  // write. Past the limit the child is shut down. `cancel` ends the wait with Kind::Cancelled and
  // leaves the child as it is, for the caller to stop while it still holds the exchange.
  std::expected<std::string, SidecarError> send_request(Exchange& exchange, std::string_view line, brisel_core::sync::Duration limit,
                                                        const brisel_core::sync::CancelToken* cancel = nullptr);

  // One health ping: waits its turn behind an exchange in flight, then writes the ping and reads
  // a pong within the ping limit, counted from the end of its write. `stop` ends the wait without
  // a failure. The health loop calls it every interval while nothing is active.
  std::expected<void, SidecarError> send_ping(const brisel_core::sync::CancelToken* stop = nullptr);

  // Marks the child as used now.
  void update_activity();
  // Stops the child (the shutdown message, up to the exit grace, then a kill) and clears the
  // streams; never fails.
  void shutdown();
  // Waits for the active requests (at most the drain limit), then `shutdown`.
  void shutdown_gracefully();

  bool is_running() const { return running_.load(); }
  std::uint64_t idle_timeout_seconds() const { return idle_timeout_; }
  const std::filesystem::path& program() const { return program_; }
  std::size_t active_requests() const { return active_.load(); }
  // Threads waiting for the exchange lock (lets a test know a ping is queued).
  std::size_t exchange_waiters() const { return exchange_waiters_.load(); }

 private:
  struct Loops;

  std::expected<void, SidecarError> spawn(const std::filesystem::path& model_path);
  std::optional<Exchange> acquire_exchange(const brisel_core::sync::CancelToken* cancel, bool counted);
  std::shared_ptr<brisel_core::process::StreamedChild> current_child() const;
  std::expected<std::string, SidecarError> read_response(brisel_core::process::StreamedChild* child, brisel_core::sync::SteadyTime deadline,
                                                         const brisel_core::sync::CancelToken* cancel);
  void start_loops();
  void stop_loops();
  void health_check_loop(const brisel_core::sync::CancelToken& stop);
  void idle_check_loop(const brisel_core::sync::CancelToken& stop);
  void unlock_exchange();
  bool unload_if_still_idle(std::uint64_t& idle, const brisel_core::sync::CancelToken& stop);
  // Whole seconds since the last activity.
  std::uint64_t seconds_idle() const;

  const std::filesystem::path program_;
  const std::uint64_t idle_timeout_;
  const SidecarOptions options_;
  brisel_core::sync::Clock& clock_;

  // The exchange lock.
  std::mutex exchange_mutex_;
  std::condition_variable exchange_free_;
  bool exchange_held_ = false;
  std::atomic<std::size_t> exchange_waiters_{0};

  // Held across the whole of `shutdown` and the store of a new child, so stops and starts never
  // interleave.
  std::mutex child_lock_;
  mutable std::mutex child_ptr_mutex_;
  std::shared_ptr<brisel_core::process::StreamedChild> child_;

  mutable std::mutex model_mutex_;
  std::optional<std::filesystem::path> current_model_;
  mutable std::mutex activity_mutex_;
  brisel_core::sync::SteadyTime last_activity_;

  std::atomic<bool> running_{false};
  std::atomic<bool> shutdown_flag_{false};
  std::atomic<std::size_t> active_{0};

  std::mutex loops_mutex_;
  std::unique_ptr<Loops> loops_;
};

}  // namespace app_lib::summary::summary_engine::sidecar
