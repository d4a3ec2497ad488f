// The records of a model download: the registry entry, its outcome and progress reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "sync/cancel_token.h"
#include "sync/clock.h"

namespace app_lib::whisper_engine::whisper_engine {

// Where models are downloaded from: "<base_url>/<account>/whisper.cpp/resolve/main/ggml-<name>.bin".
struct ModelHub {
  std::string base_url = "https://huggingface.co";
  std::string account = "ggerganov";
};

// Set once by the download task when all of its clean-up is done, whatever the outcome.
class CompletionSignal {
 public:
  enum class Wait { Done, TimedOut, Closed };
  void set() { finish(true); }
  // The owner ended without setting it.
  void close() { finish(false); }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Done at once when already set; a change between a look and the wait is never lost.
  Wait wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return done_ || closed_; })) return Wait::TimedOut;
    return done_ ? Wait::Done : Wait::Closed;
  }
  // The same wait, timed by `clock`.
  Wait wait_for(std::chrono::milliseconds timeout, brisel_core::sync::Clock& clock) const {
    std::unique_lock lock(mutex_);
    if (!clock.wait_for(lock, changed_, timeout, [this] { return done_ || closed_; })) return Wait::TimedOut;
    return done_ ? Wait::Done : Wait::Closed;
  }

 private:
  void finish(bool done) {
    {
      std::lock_guard lock(mutex_);
      if (done_ || closed_) return;
      (done ? done_ : closed_) = true;
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool done_ = false;
  bool closed_ = false;
};

// One running download, shared by the registry, its task and any cancel request. Compared by
// identity: the task only ever changes what is still its own entry.
struct ActiveDownload {
  brisel_core::sync::CancelToken cancel_token;
  CompletionSignal cleanup_done;
};

// A failed download: cancelled by the user, or a failure with its message.
struct DownloadError {
  bool cancelled = false;
  std::string message;

  static DownloadError cancellation() { return {true, "Download cancelled by user"}; }
  static DownloadError failure(std::string message) { return {false, std::move(message)}; }
};

enum class CancelDownloadOutcome { Cancelled, Pending };

// "cancelled" or "pending".
inline const char* outcome_text(CancelDownloadOutcome outcome) {
  return outcome == CancelDownloadOutcome::Cancelled ? "cancelled" : "pending";
}

// Called from the download task with the whole percentage, 0 to 100.
using ProgressCallback = std::function<void(std::uint8_t)>;

}  // namespace app_lib::whisper_engine::whisper_engine
