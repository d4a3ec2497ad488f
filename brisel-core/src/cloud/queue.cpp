/*
 * Keeps the process-wide record of meetings with a claimed cloud job, and works out the plain
 * values and texts such a job needs. `FlightGuard::begin` enters a meeting in a set and its cancel
 * flag in a map; the guard's destructor takes them out. `request_cancel` reaches the flag through
 * the map, while the job's side reads the same flag through its guard or a `flag_cancelled` test.
 * The functions from `marker_ms` on touch no shared state.
 */
#include "cloud/queue.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "database/date_time.h"
#include "text/unicode.h"

namespace brisel_core::cloud::jobs {
namespace {

// Two locks, each held only for its own set or map operation; `begin` holds the first while it
// takes the second, and nothing takes them the other way round.
struct Claims {
  std::mutex in_flight_lock;
  std::set<std::string, std::less<>> in_flight;
  std::mutex cancel_lock;
  std::unordered_map<std::string, CancelFlag> cancel;
};

Claims& claims() {
  static Claims instance;
  return instance;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}


}  // namespace

std::optional<FlightGuard> FlightGuard::begin(std::string_view meeting_id) {
  Claims& c = claims();
  // Held until the function returns, so the test and the insertion are one step and two callers
  // cannot both claim a meeting. The guard's work claim is made under this lock too.
  std::lock_guard in_flight(c.in_flight_lock);
  if (c.in_flight.contains(meeting_id)) return std::nullopt;
  c.in_flight.emplace(meeting_id);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard cancel(c.cancel_lock);
    c.cancel[std::string(meeting_id)] = flag;
  }
  return FlightGuard(std::string(meeting_id), std::move(flag));
}

// The source is left with `owns_` false, so destroying it removes nothing and the claim ends with
// the guard it moved into.
FlightGuard::FlightGuard(FlightGuard&& other) noexcept
    : meeting_id_(std::move(other.meeting_id_)),
      flag_(std::move(other.flag_)),
      work_(std::move(other.work_)),
      owns_(std::exchange(other.owns_, false)) {}

FlightGuard::~FlightGuard() {
  if (!owns_) return;
  Claims& c = claims();
  {
    std::lock_guard in_flight(c.in_flight_lock);
    if (auto it = c.in_flight.find(meeting_id_); it != c.in_flight.end()) c.in_flight.erase(it);
  }
  std::lock_guard cancel(c.cancel_lock);
  c.cancel.erase(meeting_id_);
}

bool is_in_flight(std::string_view meeting_id) {
  Claims& c = claims();
  std::lock_guard in_flight(c.in_flight_lock);
  return c.in_flight.contains(meeting_id);
}

bool request_cancel(std::string_view meeting_id) {
  Claims& c = claims();
  std::lock_guard cancel(c.cancel_lock);
  auto it = c.cancel.find(std::string(meeting_id));
  if (it == c.cancel.end()) return false;
  // A repeated request still answers true: the result says that a job is claimed, not that it has
  // stopped.
  it->second->exchange(true);
  return true;
}

Cancelled flag_cancelled(CancelFlag flag) {
  // The test shares ownership of the flag, so it may outlive the guard.
  return [flag = std::move(flag)] { return flag->load(); };
}

std::uint64_t marker_ms(double seconds) {
  // Tested first because `std::max` would pass NaN through, and converting NaN to an integer is
  // undefined. Other fractions are cut: 12.3456 s is 12345.6 ms and gives 12345.
  if (std::isnan(seconds)) return 0;
  const double ms = std::max(seconds, 0.0) * 1000.0;
  // 2^64 as a double: anything at or past it does not fit.
  constexpr double kLimit = 18446744073709551616.0;
  if (ms >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

JobRequest build_job_request(const JobInput& input) {
  JobRequest request;
  request.language = input.language && !input.language->empty() ? *input.language : "auto";
  request.vocabulary = input.vocabulary;
  request.markers_ms = input.markers_ms;
  request.source = input.from_watch ? "watch" : "mac";
  // Sent as written: only a language that is all white space is left out.
  if (input.summary_language && !trim(*input.summary_language).empty()) request.summary_language = input.summary_language;
  return request;
}

std::optional<std::string> language_for_job(const std::optional<std::string>& language) {
  if (!language || language->empty() || *language == "auto" || *language == "auto-translate") return std::nullopt;
  return language;
}

std::string failure_reason(const processing::CloudError& error) {
  using Kind = processing::CloudError::Kind;
  // Each head ends in a space so that the closing sentence can follow it directly.
  std::string head;
  switch (error.kind()) {
    case Kind::NotAvailable:
    case Kind::NotSignedIn: head = "Brisel Cloud is not connected. "; break;
    case Kind::Cancelled: head = "Cancelled. "; break;
    case Kind::Service: head = "Brisel Cloud could not process the recording (" + std::string(trim(error.text())) + "). "; break;
    default: head = error.display() + " "; break;
  }
  return head + std::string(kSavedOnDevice);
}

bool is_unreachable(const processing::CloudError& error) {
  return error.kind() == processing::CloudError::Kind::Service && error.unreached();
}

bool is_gone(const processing::CloudError& error) {
  if (error.kind() != processing::CloudError::Kind::Service) return false;
  const std::string text = brisel_core::text::ascii_lower(error.text());
  // The phrases must stay in lower case, since they are searched for in lowered text: "HTTP 404"
  // matches as "http 404".
  for (std::string_view phrase : {"http 404", "http 410", "no such job", "not found", "gone", "expired", "no longer"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::int64_t age_hours(std::string_view text, std::chrono::system_clock::time_point now) {
  auto then = database::parse_rfc3339(text);
  if (!then) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *then).count();
  // 262,799 seconds give 72, still under the resume pass's limit of 73; one second more gives 73
  // and the row is given up.
  return seconds / 3600;
}

}  // namespace brisel_core::cloud::jobs
