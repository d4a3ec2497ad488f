#include "cloud/client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "cloud/seams.h"
#include "text/json_read.h"
#include "text/path_text.h"

namespace brisel_core::cloud::client {
namespace {

using processing::CloudError;

constexpr std::chrono::milliseconds kProcessorConnectTimeout{15'000};

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The seconds of a Retry-After header in its delta-seconds form; a date, a negative or
// overflowing number, or a value with bytes other than visible ASCII and tab counts as absent.
std::optional<std::uint64_t> retry_after_seconds(const http::Response& answer) {
  auto value = answer.header("retry-after");
  if (!value) return std::nullopt;
  const bool readable = std::ranges::all_of(*value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
  });
  if (!readable) return std::nullopt;
  std::string_view digits(*value);
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return seconds;
}

// A member of the error body when it is a string.
std::optional<std::string> text_member(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string client_header() { return "macos/" + seams::client_version(); }

ServiceClient::ServiceClient(http::ClientOptions options, std::vector<http::Header> default_headers)
    : client_(std::move(options)), default_headers_(std::move(default_headers)) {}

std::expected<http::Response, http::Error> ServiceClient::send(http::Request request) const {
  request.headers.insert(request.headers.begin(), default_headers_.begin(), default_headers_.end());
  return client_.send(request);
}

std::expected<http::ResponseHead, http::Error> ServiceClient::stream(http::Request request, const http::HeadHandler& on_head,
                                                                     const http::ChunkHandler& on_chunk,
                                                                     const sync::CancelToken* cancel) const {
  request.headers.insert(request.headers.begin(), default_headers_.begin(), default_headers_.end());
  return client_.stream(request, on_head, on_chunk, cancel);
}

ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
  options.connect_timeout = limit;
  return *this;
}

ClientBuilder& ClientBuilder::request_timeout(std::chrono::milliseconds limit) {
  options.total_timeout = limit;
  return *this;
}

std::shared_ptr<const ServiceClient> ClientBuilder::build() const { return std::make_shared<const ServiceClient>(options, default_headers); }

ClientBuilder client_builder() {
  ClientBuilder builder;
  // The HTTP client refuses a header value holding a control character (a tab included), so the
  // header is left out rather than every request failing.
  if (std::string value = client_header(); !text::has_control_character(value)) {
    builder.default_headers.push_back({"X-Brisel-Client", std::move(value)});
  }
  return builder;
}

std::shared_ptr<const ServiceClient> build_client() { return client_builder().connect_timeout(kProcessorConnectTimeout).build(); }

CloudError network(const http::Error& error) { return CloudError::service("Could not reach Brisel Cloud: " + error.message); }

CloudError fail(const http::Response& answer) {
  if (answer.status == 401) return CloudError::sign_in();
  const auto retry_after = retry_after_seconds(answer);
  // A body that is not JSON only loses its members.
  const nlohmann::json body = text::json_read::parse(answer.body).value_or(nlohmann::json());
  const auto code = text_member(body, "code");
  switch (answer.status) {
    case 413: return CloudError::service("The recording is too large for Brisel Cloud.");
    case 426: return CloudError::upgrade(text_member(body, "minVersion"));
    case 429: return CloudError::rate_limited(retry_after.value_or(0));
    default: break;
  }
  if (answer.status == 503 && code == "capacity") return CloudError::capacity();
  if (auto error = text_member(body, "error")) return CloudError::service(std::move(*error));
  return CloudError::service("HTTP " + std::to_string(answer.status));
}

HttpCloudProcessor::HttpCloudProcessor(std::string_view base_address, std::string token)
    : HttpCloudProcessor(base_address, std::move(token), nullptr) {}

HttpCloudProcessor::HttpCloudProcessor(std::string_view base_address, std::string token, std::shared_ptr<UploadTransport> transport)
    : base_address_(without_trailing_slashes(base_address)), client_(build_client()), transport_(std::move(transport)), token_(std::move(token)) {}

HttpCloudProcessor HttpCloudProcessor::with_session_guard(std::shared_ptr<SessionGuard> guard) && {
  guard_ = std::move(guard);
  return std::move(*this);
}

HttpCloudProcessor HttpCloudProcessor::with_static_token(bool is_static) && {
  static_token_ = is_static;
  return std::move(*this);
}

CloudError HttpCloudProcessor::fail(const http::Response& answer) const {
  CloudError error = client::fail(answer);
  if (answer.status == 401 && guard_) guard_->token_refused();
  return error;
}

}  // namespace brisel_core::cloud::client
