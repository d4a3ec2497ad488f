/*
 * Speaks the job API of Brisel Cloud: checks a token, uploads a recording, asks for a job's status
 * and result, and deletes the job, turning failures into CloudError values. Small requests go
 * through the processor's own bounded client, while the standard upload transport uses a client
 * that limits only the connecting. Submitting runs the token check first, then the upload, which
 * sends on a second thread while the calling thread reports progress. Free functions map failures
 * without side effects; the processor wraps them so that a 401 also reaches the session guard, if
 * one is set.
 */
#include "cloud/client.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "cloud/seams.h"
#include "text/json_read.h"
#include "text/path_text.h"

namespace brisel_core::cloud::client {
namespace {

using processing::CloudError;

constexpr std::chrono::milliseconds kProcessorConnectTimeout{15'000};
constexpr std::chrono::milliseconds kProgressEvery{500};
// The most of a refusal's body read for its reason.
constexpr std::size_t kMaxRefusalBytes = 64 * 1024;

// Returns a view into the caller's text, so that text must outlive it; the processor's constructor
// copies the result into base_address_. "a/b//" gives "a/b", and a text of slashes alone gives an
// empty view.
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
  // from_chars takes no leading plus, so one is dropped by hand: " +120 " gives 120, while "++5"
  // still has a plus and fails the digit test below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // A number above 18446744073709551615 does not fit 64 bits and sets ec; it counts as absent
  // instead of wrapping round.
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

// A success answer read as `Record`; an unreadable one is the service kind with "Unexpected answer: ".
template <typename Record>
std::expected<Record, CloudError> read_answer(const http::Response& answer) {
  auto record = Record::read(answer.body);
  if (!record) return std::unexpected(CloudError::service("Unexpected answer: " + record.error()));
  return std::move(*record);
}

// A request without an answer; a body that could not be read whole (the head had come) is an
// unreadable answer rather than an unreachable service.
CloudError no_answer(const http::Error& error) {
  if (error.head_received && error.kind != http::ErrorKind::Cancelled) return CloudError::service("Unexpected answer: " + error.message);
  return network(error);
}

std::string system_reason(int error) { return std::strerror(error); }

// The recording file, open for one upload; closed when the last reader lets go.
struct OpenFile {
  // Below zero means not open, which the destructor skips. The struct is shared by pointer and not
  // copied, since a copy would close the same descriptor twice.
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string client_header() { return "macos/" + seams::client_version(); }

ServiceClient::ServiceClient(http::ClientOptions options, std::vector<http::Header> default_headers)
    : client_(std::move(options)), default_headers_(std::move(default_headers)) {}

std::expected<http::Response, http::Error> ServiceClient::send(http::Request request, const sync::CancelToken* cancel) const {
  request.headers.insert(request.headers.begin(), default_headers_.begin(), default_headers_.end());
  return client_.send(request, cancel);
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

std::shared_ptr<const ServiceClient> build_client() {
  // connect_timeout returns a reference to the temporary from client_builder, so builder must be a
  // copy of it; a reference would dangle after this line.
  ClientBuilder builder = client_builder().connect_timeout(kProcessorConnectTimeout);
  // The connect limit is the only one: a slow upload or a long-running answer is never cut off.
  builder.options.no_data_timeout = std::chrono::milliseconds(0);
  builder.options.total_timeout = std::chrono::milliseconds(0);
  return builder.build();
}

http::ClientOptions request_options() {
  const http::ClientOptions defaults;
  return http::download_options(defaults.max_body_bytes, {.connect_timeout = kProcessorConnectTimeout});
}

namespace {

std::shared_ptr<const ServiceClient> request_client(http::ClientOptions options) {
  ClientBuilder builder = client_builder();
  builder.options = std::move(options);
  return builder.build();
}

}  // namespace

CloudError network(const http::Error& error) {
  if (error.kind == http::ErrorKind::Cancelled) return CloudError::cancelled();
  return CloudError::unreachable(error.message);
}

// The status decides before the body does: 401, 413, 426 and 429 never use the body's "error", and
// 503 does so only without the code "capacity". A 500 with {"error": "Busy"} gives "Busy"; a 500
// with an HTML page gives "HTTP 500".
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
    : base_address_(without_trailing_slashes(base_address)),
      client_(request_client(request_options())),
      transport_(std::move(transport)),
      token_(std::move(token)) {}

HttpCloudProcessor HttpCloudProcessor::with_session_guard(std::shared_ptr<SessionGuard> guard) && {
  guard_ = std::move(guard);
  return std::move(*this);
}

HttpCloudProcessor HttpCloudProcessor::with_static_token(bool is_static) && {
  static_token_ = is_static;
  return std::move(*this);
}

HttpCloudProcessor HttpCloudProcessor::with_request_options(http::ClientOptions options) && {
  client_ = request_client(std::move(options));
  return std::move(*this);
}

CloudError HttpCloudProcessor::fail(const http::Response& answer) const {
  // The namespace must be named here, because a plain fail would find this method and recurse.
  CloudError error = client::fail(answer);
  if (answer.status == 401 && guard_) guard_->token_refused();
  return error;
}

}  // namespace brisel_core::cloud::client

namespace brisel_core::cloud::client {

using processing::CloudError;

std::expected<JobHandle, CloudError> HttpCloudProcessor::submit(const std::filesystem::path& audio, const JobRequest& request,
                                                                const sync::CancelToken* cancel) const {
  // Progress of a cloud job reaches the user through the job's status instead.
  return submit_with_progress(audio, request, [](std::uint64_t, std::uint64_t) {}, cancel);
}

std::expected<JobHandle, CloudError> HttpCloudProcessor::submit_with_progress(const std::filesystem::path& audio, const JobRequest& request,
                                                                              const UploadProgress& progress,
                                                                              const sync::CancelToken* cancel) const {
  // Run first so that a refused token is found before the recording is sent. A 401 here has
  // already told the guard, and returning at once keeps the count at one.
  if (auto checked = check_token(cancel); !checked) return std::unexpected(checked.error());
  // check_token can succeed just before a cancel arrives, so this looks again before the upload
  // begins.
  if (cancel && cancel->is_cancelled()) return std::unexpected(CloudError::cancelled());
  std::shared_ptr<UploadTransport> transport = transport_ ? transport_ : std::make_shared<HttpUploadTransport>();
  auto handle = transport->upload(base_address_, token(), audio, request, progress, cancel);
  // The transport leaves the guard alone, so a token refused between the check and the upload is
  // passed on here, judged by the error's kind since the HTTP status is no longer at hand.
  if (!handle && handle.error().kind() == CloudError::Kind::SignIn && guard_) guard_->token_refused();
  return handle;
}

std::expected<void, CloudError> HttpCloudProcessor::check_token(const sync::CancelToken* cancel) const {
  auto answer =
      client_->send(authed({.method = "GET", .url = http::join_url(base_address_, "v1/jobs/" + std::string(kTokenCheckJobId))}), cancel);
  if (!answer) return std::unexpected(network(answer.error()));
  if (answer->status == 401) return std::unexpected(fail(*answer));
  if (answer->status == 426) return std::unexpected(client::fail(*answer));
  // Any other answer lets the upload go on: a 404 is the expected one, and even a 500 is left for
  // the upload itself to meet. A request without an answer has already stopped it above.
  return {};
}

std::expected<JobStatus, CloudError> HttpCloudProcessor::status(std::string_view job_id, const sync::CancelToken* cancel) const {
  auto answer = client_->send(authed({.method = "GET", .url = http::join_url(base_address_, "v1/jobs/" + std::string(job_id))}), cancel);
  if (!answer) return std::unexpected(no_answer(answer.error()));
  if (!answer->success()) return std::unexpected(fail(*answer));
  return read_answer<JobStatus>(*answer);
}

std::expected<JobResult, CloudError> HttpCloudProcessor::result(std::string_view job_id, const sync::CancelToken* cancel) const {
  auto answer =
      client_->send(authed({.method = "GET", .url = http::join_url(base_address_, "v1/jobs/" + std::string(job_id) + "/result")}), cancel);
  if (!answer) return std::unexpected(no_answer(answer.error()));
  if (!answer->success()) return std::unexpected(fail(*answer));
  return read_answer<JobResult>(*answer);
}

std::expected<void, CloudError> HttpCloudProcessor::delete_job(std::string_view job_id, const sync::CancelToken* cancel) const {
  // The status is the answer: a confirmation is taken at its head, and only a refusal's body is
  // read (for its reason), as far as it comes.
  http::Response answer;
  bool confirmed = false;
  auto on_head = [&](const http::ResponseHead& head) {
    // Copies the head into the base part of answer, so fail can later read the status and headers;
    // the body is filled by on_chunk.
    static_cast<http::ResponseHead&>(answer) = head;
    // A job the service no longer has is as good as deleted.
    confirmed = head.success() || head.status == 404;
    return !confirmed;
  };
  auto on_chunk = [&](std::string_view piece) {
    // The piece that would cross the limit is dropped whole and the reading ends: with 65,000
    // bytes held, 1,000 more would make 66,000, above 65,536. A JSON body cut short this way no
    // longer parses, so fail falls back on the status.
    if (answer.body.size() + piece.size() > kMaxRefusalBytes) return false;
    answer.body.append(piece);
    return true;
  };
  auto sent =
      client_->stream(authed({.method = "DELETE", .url = http::join_url(base_address_, "v1/jobs/" + std::string(job_id))}), on_head, on_chunk, cancel);
  // Tested before sent, because a stream stopped on purpose may come back as an error, as may a
  // cancel after the confirmation.
  if (confirmed) return {};
  // Without a head there is no status to judge. A refusal whose body broke off or was stopped
  // still has one, and goes to fail below.
  if (!sent && (!sent.error().head_received || sent.error().kind == http::ErrorKind::Cancelled)) return std::unexpected(network(sent.error()));
  return std::unexpected(fail(answer));
}

http::Request HttpCloudProcessor::authed(http::Request request) const {
  request.headers.push_back({"Authorization", "Bearer " + token()});
  return request;
}

HttpUploadTransport::HttpUploadTransport(std::shared_ptr<sync::Clock> clock)
    : client_(build_client()), clock_(clock ? std::move(clock) : sync::system_clock()) {}

std::expected<JobHandle, CloudError> HttpUploadTransport::upload(std::string_view base_address, const std::string& token,
                                                                 const std::filesystem::path& audio, const JobRequest& request,
                                                                 const UploadProgress& progress, const sync::CancelToken* cancel) {
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(audio.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return std::unexpected(CloudError::service("Could not read the recording: " + system_reason(errno)));
  struct stat info {};
  // The size is asked of the open descriptor, not the path, so it belongs to the file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(file->fd, &info) != 0) return std::unexpected(CloudError::service(system_reason(errno)));
  const auto total = static_cast<std::uint64_t>(info.st_size);

  // Added to by the body's reader on the sending thread, read by the progress loop here.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  http::FormPart audio_part{.name = "audio", .size = total, .file_name = "audio", .content_type = "application/octet-stream"};
  // Captures both pointers by value, so the file stays open and the counter valid for as long as a
  // copy of the reader exists.
  audio_part.reader = [file, sent](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
    for (;;) {
      const ssize_t got = ::read(file->fd, buffer, size);
      if (got >= 0) {
        sent->fetch_add(static_cast<std::uint64_t>(got));
        return static_cast<std::size_t>(got);
      }
      // A read interrupted by a signal is tried again; another error is handed on with the
      // system's text. At the end of the file read gives 0, which adds nothing to the counter and
      // is returned as it is.
      if (errno != EINTR) return std::unexpected(system_reason(errno));
    }
  };
  http::Request post{.method = "POST", .url = http::join_url(base_address, "v1/jobs")};
  post.headers.push_back({"Authorization", "Bearer " + token});
  post.form.push_back({.name = "metadata", .data = request.to_json_text()});
  post.form.push_back(std::move(audio_part));

  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::expected<http::Response, http::Error> answer = std::unexpected(http::Error{});
  progress(0, total);
  // The thread uses this function's locals by reference, so it must be joined before the function
  // returns. It sends without the lock and takes it only to store the answer, which leaves the
  // loop below free to run.
  std::thread sender([&] {
    auto got = client_->send(post, cancel);
    std::lock_guard lock(mutex);
    answer = std::move(got);
    // Set after answer and under the same lock, so whoever sees done also sees the whole answer.
    done = true;
    answered.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    while (!clock_->wait_for(lock, answered, kProgressEvery, [&] { return done; })) {
      const std::uint64_t so_far = std::min(sent->load(), total);
      // progress runs unlocked, so a slow callback does not keep the sender from storing its
      // answer. An answer arriving meanwhile is found through done at the next wait.
      lock.unlock();
      progress(so_far, total);
      lock.lock();
    }
  }
  // After the join no other thread touches answer, so it is read below without the lock.
  sender.join();

  if (!answer) return std::unexpected(network(answer.error()));
  // This is the free fail, which tells no guard; submit_with_progress does that.
  if (!answer->success()) return std::unexpected(fail(*answer));
  progress(total, total);
  return read_answer<JobHandle>(*answer);
}

}  // namespace brisel_core::cloud::client
