#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "text/path_text.h"
#include "text/unicode.h"

namespace brisel_core::http {

// Idle multi handles with the connections they keep open. A multi handle owns the connection
// cache of the transfers run through it, and is used by one thread at a time: a request takes an
// idle one (or a new one) and gives it back when it ends, its connections still open.
struct HttpClient::SharedConnections {
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex;
  std::vector<CURLM*> idle;

  ~SharedConnections() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
  }
  CURLM* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }
  void give_back(CURLM* multi) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

using Hop = RedirectHop;

constexpr int kMaxRedirects = 10;
// A body is sent again on at most this many hops: a receiver that keeps pointing on is not
// taking it, and each hop is another copy of it sent.
constexpr int kMaxBodyRedirects = 3;

// The statuses whose Location is followed; every other 3xx is an answer.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "HTTP/1.1 100 Continue", "HTTP/2 103": a status line of an interim answer.
bool is_interim_status_line(std::string_view line) {
  const auto space = line.find(' ');
  return space != std::string_view::npos && line.size() > space + 3 && line[space + 1] == '1' &&
         std::isdigit(static_cast<unsigned char>(line[space + 2])) && std::isdigit(static_cast<unsigned char>(line[space + 3]));
}

}  // namespace

std::optional<RedirectHop> redirect_hop(const std::string& from, const std::string& location) {
  if (location.empty() || text::has_control_character(location)) return std::nullopt;
  struct Url {
    CURLU* url;
    ~Url() { curl_url_cleanup(url); }
  };
  Url base{curl_url()};
  if (!base.url || curl_url_set(base.url, CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Url target{curl_url_dup(base.url)};
  // Set on a handle that holds a URL, a relative location is read against it.
  if (!target.url || curl_url_set(target.url, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [](CURLU* url, CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(url, which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return text::ascii_lower(out);
  };
  const std::string from_scheme = part(base.url, CURLUPART_SCHEME, 0);
  const std::string to_scheme = part(target.url, CURLUPART_SCHEME, 0);
  if (to_scheme != "http" && to_scheme != "https") return std::nullopt;
  if (from_scheme == "https" && to_scheme == "http") return std::nullopt;
  Hop hop;
  hop.url = [&] {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(target.url, CURLUPART_URL, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  }();
  if (hop.url.empty()) return std::nullopt;
  const bool same_host = part(base.url, CURLUPART_HOST, 0) == part(target.url, CURLUPART_HOST, 0);
  const std::string from_port = part(base.url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::string to_port = part(target.url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // An upgrade to https is the same service behind TLS only where it listens where that service
  // would: from the default port to the default port, or on the port it was reached on. Any other
  // port of the host may be another program's, which must not get the key or the body.
  const bool upgrade = from_scheme == "http" && to_scheme == "https" && ((from_port == "80" && to_port == "443") || from_port == to_port);
  hop.same_origin = same_host && ((from_scheme == to_scheme && from_port == to_port) || upgrade);
  return hop;
}

namespace {

bool has_body(const Request& request) {
  return !request.body.empty() || !request.form.empty() || (request.method != "GET" && request.method != "HEAD");
}

bool carries_credential(const Request& request, std::string_view name) {
  return is_credential_header(name) || std::any_of(request.credential_headers.begin(), request.credential_headers.end(),
                                                   [&](const std::string& marked) { return text::equals_ignoring_ascii_case(marked, name); });
}

// The request sent on to `hop` after a redirect of `status`. 303 asks for the new address with
// GET, and a POST answered by 301 or 302 becomes a GET too, as browsers do, unless it is a
// delivery; 307 and 308 keep the method and the body. A hop to another origin goes without the
// credential headers.
Request redirected(const Request& from, long status, const Hop& hop) {
  Request next;
  next.url = hop.url;
  next.redirect_to_other_hosts = from.redirect_to_other_hosts;
  next.credential_headers = from.credential_headers;
  next.delivers_body = from.delivers_body;
  const bool to_get = (status == 303 && from.method != "HEAD") ||
                      ((status == 301 || status == 302) && from.method == "POST" && !from.delivers_body);
  next.method = to_get ? "GET" : from.method;
  if (!to_get) {
    next.body = from.body;
    next.form = from.form;
  }
  for (const Header& h : from.headers) {
    if (!hop.same_origin && carries_credential(from, h.name)) continue;
    // The body's own headers do not describe a GET without one.
    if (to_get && (text::equals_ignoring_ascii_case(h.name, "content-type") || text::equals_ignoring_ascii_case(h.name, "content-length"))) continue;
    next.headers.push_back(h);
  }
  return next;
}

struct Transfer;

// A form part whose content is read as it goes out.
struct PartSource {
  const FormPart* part;
  Transfer* transfer;
};

// One transfer: the curl handles, what has arrived, and the caller's handlers.
struct Transfer {
  const ClientOptions& options;
  const HeadHandler& on_head;
  const ChunkHandler& on_chunk;
  const Request* request = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  HttpClient::SharedConnections* reuse = nullptr;  // where `multi` goes back to; null: cleaned up
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::deque<PartSource> sources{};
  std::string read_error{};  // why a part's reader ended the body

  ResponseHead head{};         // the block being read; the final one once `head_done`
  bool head_done = false;
  bool stopped = false;        // a handler said stop
  bool redirect_kept = false;  // a redirect not followed ended the transfer as its response
  bool may_leave_origin = false; // a redirect to another origin is followed
  std::optional<Hop> follow{};   // the redirect taken: this transfer ends and another starts there
  std::chrono::milliseconds time_left{0};  // of the whole request's limit; zero: no limit
  Clock::time_point started = Clock::now();
  Clock::time_point last_data = started;
  bool interim = false;                  // the header block being read is an interim (1xx) answer
  Clock::time_point window_start{};      // of the body's current stretch for the minimum rate
  std::uint64_t window_bytes = 0;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi && reuse) {
      reuse->give_back(multi);
    } else if (multi) {
      curl_multi_cleanup(multi);
    }
    if (header_list) curl_slist_free_all(header_list);
    if (mime) curl_mime_free(mime);
  }

  // The end of one header block: the final response's head unless curl goes on to another.
  bool finish_header_block() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    if (code >= 100 && code < 200) return reset_head();
    // The body of the response a redirect leads to is the one wanted, never the redirect's own.
    if (auto location = head.header("location"); is_followed_redirect(code) && location) {
      auto hop = redirect_hop(request->url, *location);
      if (hop && (hop->same_origin || may_leave_origin)) {
        follow = std::move(hop);
        return false;
      }
      redirect_kept = true;
      if (hop) {
        head.redirected_to = hop->url;
      } else if (!text::has_control_character(*location)) {
        head.redirected_to = *location;  // a Location that cannot be read (or leaves https) is named as it came
      }
    }
    head.content_length.reset();
    if (auto length = head.header("content-length"); length && !head.header("transfer-encoding")) {
      std::uint64_t n = 0;
      const std::string_view digits = trim(*length);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) head.content_length = n;
    }
    head_done = true;
    window_start = Clock::now();
    if (on_head && !on_head(head)) {
      stopped = true;
      return false;
    }
    // Ends the transfer before curl follows the redirect anywhere.
    return !redirect_kept;
  }

  bool reset_head() {
    head = ResponseHead{};
    return true;
  }

  static size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) t->interim = is_interim_status_line(line);
    // An interim answer is no progress: a host that sends one after another holds nothing.
    if (!t->interim) t->last_data = Clock::now();
    if (t->head_done) return n;  // trailers
    if (line.starts_with("HTTP/")) {
      t->head = ResponseHead{};
      return n;
    }
    if (trim(line).empty()) return t->finish_header_block() ? n : 0;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->head.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return n;
  }

  // A part's content is taken at most 4,096 bytes at a time, as many pieces as fill curl's buffer;
  // bytes going out count as activity for the no-data limit.
  static size_t read_callback(char* buffer, size_t size, size_t count, void* user) {
    auto* source = static_cast<PartSource*>(user);
    Transfer* t = source->transfer;
    t->last_data = Clock::now();
    const std::size_t room = size * count;
    std::size_t filled = 0;
    while (filled < room) {
      const std::size_t wanted = std::min<std::size_t>(room - filled, 4096);
      auto got = source->part->reader(buffer + filled, wanted);
      if (!got) {
        t->read_error = got.error();
        return CURL_READFUNC_ABORT;
      }
      filled += std::min(*got, wanted);
      if (*got == 0) break;
    }
    return filled;
  }

  static size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_data = Clock::now();
    t->window_bytes += n;
    if (!t->head_done && !t->finish_header_block()) return CURL_WRITEFUNC_ERROR;
    if (n == 0) return 0;
    if (t->on_chunk && !t->on_chunk(std::string_view(data, n))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
};

Error error_of(ErrorKind kind, std::string message, bool head_received) {
  return Error{kind, std::move(message), head_received};
}

Error endless_redirects(std::string message) {
  Error error = error_of(ErrorKind::Transport, std::move(message), false);
  error.endless_redirects = true;
  return error;
}

std::expected<void, Error> attach_form(Transfer& t, const Request& request) {
  t.mime = curl_mime_init(t.easy);
  if (!t.mime) return std::unexpected(error_of(ErrorKind::Transport, "could not create a form body", false));
  for (const FormPart& part : request.form) {
    if (part.name.empty() || text::has_control_character(part.name) || (part.file_name && text::has_control_character(*part.file_name)) ||
        (part.content_type && text::has_control_character(*part.content_type))) {
      return std::unexpected(error_of(ErrorKind::InvalidRequest, "invalid form part", false));
    }
    curl_mimepart* p = curl_mime_addpart(t.mime);
    if (!p || curl_mime_name(p, part.name.c_str()) != CURLE_OK) {
      return std::unexpected(error_of(ErrorKind::Transport, "could not add a form part", false));
    }
    CURLcode set = CURLE_OK;
    if (part.reader) {
      t.sources.push_back(PartSource{&part, &t});
      set = curl_mime_data_cb(p, static_cast<curl_off_t>(part.size), &Transfer::read_callback, nullptr, nullptr, &t.sources.back());
    } else {
      set = curl_mime_data(p, part.data.data(), part.data.size());
    }
    if (set == CURLE_OK && part.file_name) set = curl_mime_filename(p, part.file_name->c_str());
    if (set == CURLE_OK && part.content_type) set = curl_mime_type(p, part.content_type->c_str());
    if (set != CURLE_OK) return std::unexpected(error_of(ErrorKind::InvalidRequest, curl_easy_strerror(set), false));
  }
  curl_easy_setopt(t.easy, CURLOPT_MIMEPOST, t.mime);
  return {};
}

std::expected<void, Error> configure(Transfer& t, const Request& request) {
  if (request.url.empty() || text::has_control_character(request.url) || request.method.empty() ||
      text::has_control_character(request.method) || request.method.find(' ') != std::string::npos) {
    return std::unexpected(error_of(ErrorKind::InvalidRequest, "invalid URL", false));
  }
  const bool https = request.url.size() >= 8 && text::equals_ignoring_ascii_case(std::string_view(request.url).substr(0, 8), "https://");
  const bool http = request.url.size() >= 7 && text::equals_ignoring_ascii_case(std::string_view(request.url).substr(0, 7), "http://");
  if (!https && !http) return std::unexpected(error_of(ErrorKind::InvalidRequest, "only http and https addresses are allowed", false));
  for (const auto& h : request.headers) {
    if (h.name.empty() || text::has_control_character(h.name) || text::has_control_character(h.value) ||
        h.name.find(':') != std::string::npos) {
      return std::unexpected(error_of(ErrorKind::InvalidRequest, "invalid header", false));
    }
    t.header_list = curl_slist_append(t.header_list, (h.name + ": " + h.value).c_str());
  }
  t.may_leave_origin = request.redirect_to_other_hosts && !has_body(request);
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl follows nothing itself: every hop is decided in finish_header_block, whatever the status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.options.connect_timeout.count()));
  if (t.time_left.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.time_left.count()));
  if (!t.options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, t.options.user_agent.c_str());
  if (t.header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.form.empty()) {
    if (auto attached = attach_form(t, request); !attached) return attached;
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  return {};
}

// Whether the transfer has gone on too long without what it waits for: its next byte, its final
// head, or enough of its body in the current stretch. Otherwise how long the next wait may last.
std::expected<int, Error> too_slow(Transfer& t) {
  using std::chrono::milliseconds;
  const auto now = Clock::now();
  const auto since = [&](Clock::time_point from) { return std::chrono::duration_cast<milliseconds>(now - from); };
  milliseconds wait{1000};
  const ClientOptions& o = t.options;
  if (o.no_data_timeout.count() > 0) {
    if (since(t.last_data) >= o.no_data_timeout) {
      Error stalled = error_of(ErrorKind::TimedOut, "no data received for " + std::to_string(o.no_data_timeout.count()) + " ms", t.head_done);
      stalled.no_data = true;
      return std::unexpected(std::move(stalled));
    }
    wait = std::min(wait, o.no_data_timeout - since(t.last_data) + milliseconds(1));
  }
  if (o.head_timeout.count() > 0 && !t.head_done) {
    if (since(t.started) >= o.head_timeout) {
      return std::unexpected(error_of(ErrorKind::TimedOut, "no answer within " + std::to_string(o.head_timeout.count()) + " ms", false));
    }
    wait = std::min(wait, o.head_timeout - since(t.started) + milliseconds(1));
  }
  if (o.min_rate_bytes > 0 && o.min_rate_window.count() > 0 && t.head_done) {
    if (since(t.window_start) >= o.min_rate_window) {
      if (t.window_bytes < o.min_rate_bytes) {
        return std::unexpected(error_of(ErrorKind::TimedOut,
                                        "fewer than " + std::to_string(o.min_rate_bytes) + " bytes came in " +
                                            std::to_string(o.min_rate_window.count()) + " ms",
                                        true));
      }
      t.window_start = now;
      t.window_bytes = 0;
    }
    wait = std::min(wait, o.min_rate_window - since(t.window_start) + milliseconds(1));
  }
  return static_cast<int>(std::max<long long>(wait.count(), 1));
}

std::expected<void, Error> run(Transfer& t, const sync::CancelToken* cancel) {
  std::uint64_t wake_id = 0;
  if (cancel) wake_id = cancel->on_cancel([multi = t.multi] { curl_multi_wakeup(multi); });
  struct Unregister {
    const sync::CancelToken* cancel;
    std::uint64_t id;
    ~Unregister() {
      if (cancel) cancel->remove_on_cancel(id);
    }
  } unregister{cancel, wake_id};

  const auto no_data = t.options.no_data_timeout;
  int running = 1;
  while (true) {
    if (cancel && cancel->is_cancelled()) return std::unexpected(error_of(ErrorKind::Cancelled, "cancelled", t.head_done));
    CURLMcode mc = curl_multi_perform(t.multi, &running);
    if (mc != CURLM_OK) return std::unexpected(error_of(ErrorKind::Transport, curl_multi_strerror(mc), t.head_done));
    if (!running) break;
    auto waited = too_slow(t);
    if (!waited) return std::unexpected(waited.error());
    mc = curl_multi_poll(t.multi, nullptr, 0, *waited, nullptr);
    if (mc != CURLM_OK) return std::unexpected(error_of(ErrorKind::Transport, curl_multi_strerror(mc), t.head_done));
  }
  int left = 0;
  CURLcode result = CURLE_OK;
  while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
    // A reused multi handle may still hold a message of an earlier transfer.
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) result = msg->data.result;
  }
  if (cancel && cancel->is_cancelled()) return std::unexpected(error_of(ErrorKind::Cancelled, "cancelled", t.head_done));
  if (t.follow) return {};
  if (t.stopped) return std::unexpected(error_of(ErrorKind::Stopped, "stopped by the receiver", t.head_done));
  if (t.redirect_kept) return {};
  if (!t.read_error.empty()) return std::unexpected(error_of(ErrorKind::Transport, t.read_error, t.head_done));
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // curl's own limits: the whole request's, or the connection's.
    const bool whole = t.time_left.count() > 0 && Clock::now() - t.started >= t.time_left - std::chrono::milliseconds(100);
    return std::unexpected(error_of(ErrorKind::TimedOut,
                                    whole ? "the request took longer than " + std::to_string(t.options.total_timeout.count()) + " ms"
                                          : "no connection within " + std::to_string(t.options.connect_timeout.count()) + " ms",
                                    t.head_done));
  }
  if (result != CURLE_OK) {
    Error error = error_of(ErrorKind::Transport, curl_easy_strerror(result), t.head_done);
    error.not_connected = result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY;
    return std::unexpected(error);
  }
  if (!t.head_done && !t.finish_header_block() && !t.follow) {
    return std::unexpected(error_of(ErrorKind::Stopped, "stopped by the receiver", true));
  }
  return {};
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::equals_ignoring_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  // libcurl is opened at the first transfer, not here: clients are made at start-up, and opening
  // it then cost every launch its twenty libraries.
  if (options_.reuse_connections) shared_ = std::make_shared<SharedConnections>();
}

HttpClient::~HttpClient() = default;

std::expected<ResponseHead, Error> HttpClient::stream(const Request& request, const HeadHandler& on_head,
                                                      const ChunkHandler& on_chunk, const sync::CancelToken* cancel) const {
  init_curl_once();
  const auto started = Clock::now();
  const Request* current = &request;
  Request hop_request;  // the request of the hop after a redirect; `current` points here then
  std::set<std::string> visited{request.method + " " + request.url};
  int body_hops = 0;
  for (int hops = 0;; ++hops) {
    Transfer t{.options = options_, .on_head = on_head, .on_chunk = on_chunk, .request = current};
    if (options_.total_timeout.count() > 0) {
      t.time_left = options_.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (t.time_left.count() <= 0) return std::unexpected(error_of(ErrorKind::TimedOut, "the request took too long", false));
    }
    t.easy = curl_easy_init();
    t.multi = shared_ ? shared_->take() : curl_multi_init();
    t.reuse = shared_.get();
    if (!t.easy || !t.multi) return std::unexpected(error_of(ErrorKind::Transport, "could not create an HTTP transfer", false));
    if (auto configured = configure(t, *current); !configured) return std::unexpected(configured.error());
    curl_multi_add_handle(t.multi, t.easy);
    if (auto ran = run(t, cancel); !ran) return std::unexpected(ran.error());
    if (!t.follow) return t.head;
    if (request.on_redirect) request.on_redirect(t.head);
    if (hops + 1 > kMaxRedirects) return std::unexpected(endless_redirects("more than " + std::to_string(kMaxRedirects) + " redirects"));
    Request next = redirected(*current, t.head.status, *t.follow);
    if (std::any_of(next.form.begin(), next.form.end(), [](const FormPart& part) { return static_cast<bool>(part.reader); })) {
      return std::unexpected(error_of(ErrorKind::Transport, "a redirect asked for the upload again", false));
    }
    // Asked again the same way, the chain goes the same way: a loop ends here, as does a body
    // pointed on more often than kMaxBodyRedirects.
    if (!visited.insert(next.method + " " + next.url).second) {
      return std::unexpected(endless_redirects("the redirects lead back to " + next.url));
    }
    if (has_body(next) && ++body_hops > kMaxBodyRedirects) {
      return std::unexpected(endless_redirects("more than " + std::to_string(kMaxBodyRedirects) + " redirects of the request's body"));
    }
    hop_request = std::move(next);
    current = &hop_request;
  }
}

std::expected<Response, Error> HttpClient::send(const Request& request, const sync::CancelToken* cancel) const {
  Response response;
  bool too_large = false;
  auto keep = [&](std::string_view chunk) {
    if (response.body.size() + chunk.size() > options_.max_body_bytes) {
      too_large = true;
      return false;
    }
    response.body.append(chunk);
    return true;
  };
  auto head = stream(request, nullptr, keep, cancel);
  if (!head) {
    if (too_large) {
      return std::unexpected(error_of(ErrorKind::TooLarge,
                                      "response body larger than " + std::to_string(options_.max_body_bytes) + " bytes", true));
    }
    return std::unexpected(head.error());
  }
  static_cast<ResponseHead&>(response) = std::move(*head);
  return response;
}

bool is_credential_header(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "cookie") return true;
  for (std::string_view part : {"auth", "key", "token", "secret"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

ClientOptions download_options(std::uint64_t max_bytes, ClientOptions options) {
  using std::chrono::milliseconds;
  options.head_timeout = milliseconds(30'000);
  options.min_rate_bytes = 64 * 1024;
  options.min_rate_window = milliseconds(60'000);
  // In whole milliseconds, divided first so that no size overflows.
  constexpr std::uint64_t rate = kSlowestLineBytesPerSecond;
  constexpr std::uint64_t longest = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max()) / 2;
  const std::uint64_t whole_seconds = max_bytes / rate;
  const std::uint64_t scaled = whole_seconds >= longest / 1000 ? longest : whole_seconds * 1000 + max_bytes % rate * 1000 / rate;
  options.total_timeout = milliseconds(static_cast<milliseconds::rep>(std::max<std::uint64_t>(scaled, 60'000)));
  return options;
}

std::optional<std::string> redirect_not_followed(const ResponseHead& head) {
  if (head.redirected_to.empty()) return std::nullopt;
  return "The address redirects to " + head.redirected_to + "; use that address";
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url.push_back('/');
  url.append(path);
  return url;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(int status) {
  const std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

}  // namespace brisel_core::http
