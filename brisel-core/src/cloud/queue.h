// The claim that lets at most one cloud job run per meeting, its cancel flag, and the pieces of a
// job that need no service: the request built from a meeting's inputs, the failure texts the user
// sees and the predicates the resume pass decides by.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/job_types.h"
#include "cloud/processing.h"
#include "sync/meeting_work.h"

namespace brisel_core::cloud::jobs {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// A shareable test of a job's cancel flag.
using Cancelled = std::function<bool()>;

// The claim of one meeting. While it lives, `is_in_flight` answers yes for the meeting and
// `request_cancel` finds its flag; destroying it ends both. It moves into the task doing the work.
// It is also the meeting's work claim: an erasure sets its flag, cancels its token and waits for
// it to end.
class FlightGuard {
 public:
  // None when the meeting is already claimed.
  static std::optional<FlightGuard> begin(std::string_view meeting_id);

  FlightGuard(FlightGuard&& other) noexcept;
  FlightGuard& operator=(FlightGuard&&) = delete;
  FlightGuard(const FlightGuard&) = delete;
  ~FlightGuard();

  const std::string& meeting_id() const { return meeting_id_; }
  const CancelFlag& flag() const { return flag_; }
  const sync::meeting_work::Claim& work() const { return work_; }

 private:
  FlightGuard(std::string meeting_id, CancelFlag flag)
      : meeting_id_(std::move(meeting_id)), flag_(std::move(flag)), work_(meeting_id_, [flag = flag_] { flag->store(true); }) {}
  std::string meeting_id_;
  CancelFlag flag_;
  sync::meeting_work::Claim work_;
  bool owns_ = true;
};

bool is_in_flight(std::string_view meeting_id);
// Sets the cancel flag of the meeting's claimed job; false when no job of it is claimed.
bool request_cancel(std::string_view meeting_id);
Cancelled flag_cancelled(CancelFlag flag);

// The input of one submit-and-poll run.
struct JobInput {
  std::vector<std::string> vocabulary;
  std::vector<std::uint64_t> markers_ms;
  std::optional<std::string> summary_language;
  std::filesystem::path audio_path;
  std::optional<std::string> language;  // none: automatic
  bool from_watch = false;
};

// A marker (seconds) as the service takes it: negative and not-a-number give 0, too large saturates.
std::uint64_t marker_ms(double seconds);
JobRequest build_job_request(const JobInput& input);
// None for none, empty, "auto" and "auto-translate" (exactly); otherwise the text unchanged.
std::optional<std::string> language_for_job(const std::optional<std::string>& language);

// Every failure text stored on a meeting ends with this sentence.
inline constexpr std::string_view kSavedOnDevice = "The recording is saved on this device. Trying again sends the whole recording again.";
std::string failure_reason(const processing::CloudError& error);
// A service error made for a request that got no answer (CloudError::unreachable).
bool is_unreachable(const processing::CloudError& error);
// A service error saying, in any case, that the service no longer has the job.
bool is_gone(const processing::CloudError& error);
// Whole hours from the RFC 3339 time `text` to `now` (truncated); 0 when the text is no such time.
std::int64_t age_hours(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace brisel_core::cloud::jobs
