// Where meetings are processed, and the failures of everything that talks to Brisel Cloud.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/context.h"
#include "cloud/job_types.h"

namespace brisel_core::sync {
class CancelToken;
}

namespace brisel_core::cloud::processing {

// A failed cloud call, with the text the pages show (`display`).
class CloudError {
 public:
  enum class Kind { NotAvailable, NotSignedIn, SignIn, Upgrade, Cancelled, Service, Capacity, RateLimited };

  static CloudError not_available() { return CloudError(Kind::NotAvailable); }
  static CloudError not_signed_in() { return CloudError(Kind::NotSignedIn); }
  // The service refused the token (HTTP 401).
  static CloudError sign_in() { return CloudError(Kind::SignIn); }
  // The client is too old; the lowest version the service accepts, when it said.
  static CloudError upgrade(std::optional<std::string> min_version);
  static CloudError cancelled() { return CloudError(Kind::Cancelled); }
  static CloudError service(std::string text);
  // A request that got no answer: the service kind, its text "Could not reach Brisel Cloud: "
  // and the HTTP client's description, marked as unreachable.
  static CloudError unreachable(std::string client_text);
  static CloudError capacity() { return CloudError(Kind::Capacity); }
  static CloudError rate_limited(std::uint64_t seconds);

  Kind kind() const { return kind_; }
  // The service kind's text; empty for every other kind.
  const std::string& text() const { return text_; }
  const std::optional<std::string>& min_version() const { return min_version_; }
  std::uint64_t seconds() const { return seconds_; }
  // Made by `unreachable`: the service was never reached, whatever a service's own text says.
  bool unreached() const { return unreached_; }

  std::string display() const;
  bool operator==(const CloudError&) const = default;

 private:
  explicit CloudError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_{};
  std::optional<std::string> min_version_{};
  std::uint64_t seconds_ = 0;
  bool unreached_ = false;
};

// The four job operations of the service. Each blocks until its answer; run them on a worker.
// Several may run at once on one processor. A cancelled `cancel` ends a transfer within moments,
// with the cancelled error.
class CloudProcessor {
 public:
  virtual ~CloudProcessor() = default;
  // Uploads the recording with its metadata; the service's handle of the new job.
  virtual std::expected<JobHandle, CloudError> submit(const std::filesystem::path& audio, const JobRequest& request,
                                                      const sync::CancelToken* cancel = nullptr) const = 0;
  virtual std::expected<JobStatus, CloudError> status(std::string_view job_id, const sync::CancelToken* cancel = nullptr) const = 0;
  virtual std::expected<JobResult, CloudError> result(std::string_view job_id, const sync::CancelToken* cancel = nullptr) const = 0;
  // Succeeds also when the service no longer has the job.
  virtual std::expected<void, CloudError> delete_job(std::string_view job_id, const sync::CancelToken* cancel = nullptr) const = 0;
};

enum class ProcessOn { Device, Cloud };

// Cloud when the text, trimmed of white space, is exactly "cloud"; Device otherwise, nothing
// included. A damaged stored value never fails.
ProcessOn parse_process_on(const std::optional<std::string>& text);
// "device" or "cloud".
std::string_view process_on_text(ProcessOn mode);
// As JSON a ProcessOn is "device" or "cloud"; reading any other value fails naming both.
void to_json(nlohmann::json& out, ProcessOn mode);
void from_json(const nlohmann::json& in, ProcessOn& mode);

// The answer of the processing-place commands.
struct ProcessOnSetting {
  ProcessOn chosen = ProcessOn::Device;
  // Cloud only while the choice is Cloud and a connection exists.
  ProcessOn effective = ProcessOn::Device;
  // Whether a connection exists.
  bool available = false;
  bool operator==(const ProcessOnSetting&) const = default;
};
void to_json(nlohmann::json& out, const ProcessOnSetting& setting);

// The stored choice; missing or unreadable reads as Device.
ProcessOn load(const Context& context);
// The choice, where processing really happens, and whether a connection exists. Never fails.
ProcessOnSetting current(const Context& context);
// Where processing really happens. Never fails.
ProcessOn effective(const Context& context);
// Stores a new choice. The cloud is refused while there is no connection ("Cloud processing is
// not available yet."), and nothing is stored then.
std::expected<void, std::string> set(const Context& context, ProcessOn mode);

}  // namespace brisel_core::cloud::processing
