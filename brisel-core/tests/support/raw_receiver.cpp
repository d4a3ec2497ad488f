/*
 * Plays a list of HTTP answers and records the requests that arrive. Each connection's thread
 * gathers a head and its body, adds them to the shared record, wakes the waiters, then sends the
 * reply chosen by the request's place in that record. The index therefore counts requests over all
 * connections, not within one. The mutex guards the record and is not held while a reply is
 * delayed or sent.
 */
#include "support/raw_receiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace brisel_core::test_support {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower needs a value in unsigned char's range; a plain char may be negative.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads whatever is there within 100 ms; false when the peer closed or the wait should end.
bool read_some(int fd, std::string& into, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) return false;
    // A quiet 100 ms only brings another look at the stop flag.
    if (ready == 0) continue;
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

std::string RawReceiver::Received::header(std::string_view name) const {
  const std::string wanted = lower(name);
  // The first line break ends the request line, which is skipped. The stored head lacks its
  // closing blank line, so the last header has no break and runs to the end of the text.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string_view line = std::string_view(head).substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    if (auto colon = line.find(':'); colon != std::string_view::npos && lower(line.substr(0, colon)) == wanted) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  // A missing header looks the same to the caller as one with an empty value.
  return {};
}

std::vector<std::string> RawReceiver::Received::header_names() const {
  std::vector<std::string> names;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string_view line = std::string_view(head).substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    // Names keep the sender's case, order and repeats.
    if (auto colon = line.find(':'); colon != std::string_view::npos) names.emplace_back(line.substr(0, colon));
    at = end;
  }
  return names;
}

RawReceiver::RawReceiver(std::vector<Reply> script)
    : script_(std::move(script)), server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}

RawReceiver::~RawReceiver() = default;

std::string RawReceiver::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
}

std::vector<RawReceiver::Received> RawReceiver::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t RawReceiver::connections() const { return server_.connections(); }

bool RawReceiver::await_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so requests already recorded count.
  return arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

RawReceiver::Reply RawReceiver::reply_for(std::size_t index) const {
  if (script_.empty()) return Reply{};
  // The last reply repeats: with two in the script, requests 0, 1 and 5 get replies 0, 1 and 1.
  // The empty script is handled first because size() - 1 would wrap.
  return script_[std::min(index, script_.size() - 1)];
}

void RawReceiver::serve(int fd, const std::atomic<bool>& stopping) {
  // Lives across requests, since one read may bring the start of the next request along with the
  // end of this one.
  std::string buffer;
  while (true) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(fd, buffer, stopping)) return;
    }
    Received request;
    request.head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    const std::string length = request.header("content-length");
    const std::size_t body_size = length.empty() ? 0 : std::stoull(length);
    while (buffer.size() < body_size) {
      if (!read_some(fd, buffer, stopping)) return;
    }
    request.body = buffer.substr(0, body_size);
    buffer.erase(0, body_size);

    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      // Taking the index and adding the request under one lock gives each request its own index.
      index = received_.size();
      received_.push_back(request);
    }
    // Waiters wake before the delay, so a test can act while the answer is still held back.
    arrived_.notify_all();

    const Reply reply = reply_for(index);
    for (const auto until = std::chrono::steady_clock::now() + reply.delay; std::chrono::steady_clock::now() < until;) {
      if (stopping.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    // The length covers the scripted body and the filler after it; a 204 has no body and so
    // announces none.
    if (reply.status != 204) head += "Content-Length: " + std::to_string(reply.body.size() + reply.filler_bytes) + "\r\n";
    head += "\r\n";
    if (!send_all(fd, head) || !send_all(fd, reply.body)) return;
    const std::string piece(1 << 20, 'x');
    // Sending the filler from one 1 MiB buffer keeps memory small for large sizes: 2,500,000 bytes
    // go as 1,048,576 twice, then 402,848.
    for (std::uint64_t left = reply.filler_bytes; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
      if (stopping.load() || !send_all(fd, std::string_view(piece).substr(0, n))) return;
      left -= n;
    }
  }
}

}  // namespace brisel_core::test_support
