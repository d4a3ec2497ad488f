/*
 * Builds the errors of cloud processing with their display texts, and keeps the setting that says
 * where meetings are processed. The stored choice and the place actually used are separate: load
 * gives the first, and current combines it with whether a connection is configured to get the
 * second. Reading the stored text is lenient and falls back to the device, while reading the
 * setting from JSON is strict and throws.
 */
#include "cloud/processing.h"

#include <nlohmann/json.hpp>

#include "cloud/run.h"
#include "settings/kv.h"
#include "text/json_read.h"
#include "text/unicode.h"

namespace brisel_core::cloud::processing {
namespace {

constexpr std::string_view kProcessOnKey = "process_on";

}  // namespace

CloudError CloudError::upgrade(std::optional<std::string> min_version) {
  CloudError error(Kind::Upgrade);
  error.min_version_ = std::move(min_version);
  return error;
}

CloudError CloudError::service(std::string text) {
  CloudError error(Kind::Service);
  error.text_ = std::move(text);
  return error;
}

// The kind stays Service, so code that looks only at the kind treats this like any other service
// error; the flag is what tells that the service was not reached.
CloudError CloudError::unreachable(std::string client_text) {
  CloudError error = service("Could not reach Brisel Cloud: " + client_text);
  error.unreached_ = true;
  return error;
}

CloudError CloudError::rate_limited(std::uint64_t seconds) {
  CloudError error(Kind::RateLimited);
  error.seconds_ = seconds;
  return error;
}

// The switch has no default, so a compiler that checks enum switches can point at a kind added
// without a text. The return after it serves values outside the listed kinds.
std::string CloudError::display() const {
  switch (kind_) {
    case Kind::NotAvailable: return "Cloud processing is not available yet.";
    case Kind::NotSignedIn: return "Brisel Cloud is not signed in.";
    case Kind::SignIn: return "Sign in to use Brisel Cloud";
    case Kind::Upgrade: return "Update Brisel to keep using Cloud";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Service: return "The cloud service answered with an error: " + text_;
    case Kind::Capacity: return "Brisel Cloud is full for today. Try again tomorrow, or process this one on the device.";
    case Kind::RateLimited: return "Brisel Cloud asked us to wait. Try again in " + std::to_string(seconds_) + " seconds.";
  }
  return {};
}

// Anything but "cloud" after trimming means the device, a missing setting included: " cloud "
// gives Cloud, "Cloud" gives Device. Damaged text therefore cannot turn the cloud on.
ProcessOn parse_process_on(const std::optional<std::string>& text) {
  if (!text) return ProcessOn::Device;
  return text::trim_unicode_space(*text) == "cloud" ? ProcessOn::Cloud : ProcessOn::Device;
}

std::string_view process_on_text(ProcessOn mode) { return mode == ProcessOn::Cloud ? "cloud" : "device"; }

// Without this overload nlohmann::json would write the enum as a number; the setting object below
// relies on it for its two mode fields.
void to_json(nlohmann::json& out, ProcessOn mode) { out = process_on_text(mode); }

// No trimming here: " cloud " throws. `mode` is assigned only on a match, so it keeps its value
// when this throws.
void from_json(const nlohmann::json& in, ProcessOn& mode) {
  if (in.is_string()) {
    const auto& value = in.get_ref<const std::string&>();
    if (value == "device" || value == "cloud") {
      mode = value == "cloud" ? ProcessOn::Cloud : ProcessOn::Device;
      return;
    }
    throw nlohmann::json::other_error::create(501, "unknown variant `" + value + "`, expected `device` or `cloud`", &in);
  }
  throw nlohmann::json::other_error::create(
      501, "invalid type: " + std::string(text::json_read::kind_of(in)) + ", expected `device` or `cloud`", &in);
}

void to_json(nlohmann::json& out, const ProcessOnSetting& setting) {
  out = nlohmann::json::object();
  out["chosen"] = setting.chosen;
  out["effective"] = setting.effective;
  out["available"] = setting.available;
}

ProcessOn load(const Context& context) { return parse_process_on(settings::kv::get_setting(*context.pool, kProcessOnKey)); }

ProcessOnSetting current(const Context& context) {
  const ProcessOn chosen = load(context);
  // The connection is read whatever the choice: "available" is part of the answer.
  const bool available = run::is_configured(context);
  // A choice of Cloud without a connection gives chosen Cloud, effective Device, available false.
  // The stored choice is not changed, so the cloud takes effect again once a connection is there.
  return ProcessOnSetting{chosen, chosen == ProcessOn::Cloud && available ? ProcessOn::Cloud : ProcessOn::Device, available};
}

ProcessOn effective(const Context& context) { return current(context).effective; }

std::expected<void, std::string> set(const Context& context, ProcessOn mode) {
  // Only the cloud needs a connection; going back to the device is possible without one. The check
  // comes before the write, so a refused change leaves the earlier choice stored.
  if (mode == ProcessOn::Cloud && !run::is_configured(context)) return std::unexpected(CloudError::not_available().display());
  if (auto written = settings::kv::set_setting(*context.pool, kProcessOnKey, process_on_text(mode)); !written) {
    return std::unexpected("Failed to save where processing happens: " + written.error().display());
  }
  return {};
}

}  // namespace brisel_core::cloud::processing
