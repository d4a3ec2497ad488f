/*
 * Runs a JSON-RPC conversation over a pair of streams. The calling thread reads a line at a time,
 * turns it into a message or a refusal, and takes the client through a two-step handshake before
 * it serves tools. It answers directly, except that accepted tool calls go to the worker pool and
 * answer when they finish, possibly out of request order. Both sides share one Writer, whose mutex
 * keeps lines whole. Queued calls refer to that Writer, so the pool has to be idle before serve
 * returns.
 */
#include "server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "log.h"
#include "tools.h"

namespace brisel_mcp {
namespace {

using json = nlohmann::json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Writes whole lines; several tool calls may answer at once. Once the assistant has closed its
// end nobody reads any answer again: the program ends there with status 1, whichever thread
// found it out.
class Writer {
 public:
  explicit Writer(std::FILE* out) : out_(out) {}
  void send(const json& message) {
    // The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw.
    // Without indentation, and with line breaks inside strings escaped, the only raw line break is
    // the one added below.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(mutex_);
    // The flush belongs to the check: fwrite may only fill the buffer and succeed although the
    // pipe is already closed.
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0) {
      // Saved first, because fprintf may change errno.
      const int error = errno;
      std::fprintf(stderr, "Error: writing to standard output failed: %s\n", std::strerror(error));
      std::fflush(stderr);
      // Runs no exit handlers or static destructors, since other threads may still be in the
      // middle of calls.
      std::_Exit(1);
    }
  }
  void result(const json& id, json value) { send(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}); }
  void error(const json& id, int code, const std::string& message) {
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

// One line read as a JSON-RPC message.
struct Message {
  json body;
  std::optional<json> id;  // requests only
  std::string method;      // requests and notifications
  bool is_response = false;
};

// A line that is no message: its answer's code and text, and the id it carries when one can be
// read (JSON-RPC answers null only when it cannot).
struct Refusal {
  int code;
  std::string message;
  json id = nullptr;
};

// Null, a fraction such as 1.5 or an object is not accepted as an id, and the refusal then carries
// a null id.
bool readable_id(const json& id) { return id.is_string() || id.is_number_integer(); }

// The id is read before the version and method are checked, so that later refusals can carry it:
// {"id":7,"jsonrpc":"1.0"} is refused with id 7. A message with a method is a request or a
// notification even when it also holds "result".
std::expected<Message, Refusal> read_message(const std::string& line) {
  Message m;
  auto body = read_json(line);
  if (!body) return std::unexpected(Refusal{kParseError, "Parse error: " + body.error()});
  m.body = std::move(*body);
  if (!m.body.is_object()) return std::unexpected(Refusal{kInvalidRequest, "Invalid Request"});
  json id = nullptr;
  if (auto found = m.body.find("id"); found != m.body.end()) {
    if (!readable_id(*found)) return std::unexpected(Refusal{kInvalidRequest, "Invalid Request: bad id"});
    id = *found;
    m.id = *found;
  }
  // A missing version falls back to null, which differs from "2.0", so it is refused like a wrong
  // one.
  if (m.body.value("jsonrpc", json()) != "2.0") return std::unexpected(Refusal{kInvalidRequest, "Invalid Request", id});
  if (auto method = m.body.find("method"); method != m.body.end()) {
    if (!method->is_string()) return std::unexpected(Refusal{kInvalidRequest, "Invalid Request: bad method", id});
    m.method = method->get<std::string>();
  } else if (m.id && (m.body.contains("result") || m.body.contains("error"))) {
    m.is_response = true;
  } else {
    return std::unexpected(Refusal{kInvalidRequest, "Invalid Request", id});
  }
  return m;
}

enum class LineRead { Line, TooLong, End };

// The next line of `in` without its line break. A line longer than `max` bytes is read to its end
// but not kept: whatever an assistant sends, the program holds at most `max` bytes of it.
LineRead read_line(std::istream& in, std::string& line, std::size_t max) {
  line.clear();
  // Reading from the buffer directly bypasses the stream's own state, which is why eofbit is set
  // by hand below.
  std::streambuf* buffer = in.rdbuf();
  bool too_long = false;
  bool any = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      // Input that stops without a line break still yields its last line: "a\nb" gives "a", then
      // "b", then End.
      if (!any) return LineRead::End;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    // Tested before the append, so a line of exactly max bytes is kept. With max 4, "abcd" is a
    // Line and "abcde" is TooLong.
    if (line.size() == max) {
      too_long = true;
      line.clear();
      // clear alone keeps the capacity; this asks for the memory back while the rest of the line
      // is skipped.
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return too_long ? LineRead::TooLong : LineRead::Line;
}

// The pointer leads into m.body and is valid only as long as the message. Null means the member is
// absent; a JSON null comes back as a pointer to a null value.
const json* params_of(const Message& m) {
  auto it = m.body.find("params");
  return it == m.body.end() ? nullptr : &*it;
}

std::string describe(const Message& m) {
  if (m.is_response) return "a response";
  return (m.id ? "request " : "notification ") + m.method;
}

// The initialize request's answer, or why its parameters do not read.
std::expected<json, std::string> initialize(const Message& m) {
  const json* params = params_of(m);
  if (!params || !params->is_object()) return std::unexpected(std::string("missing params"));
  auto revision = params->find("protocolVersion");
  if (revision == params->end() || !revision->is_string()) return std::unexpected(std::string("missing field `protocolVersion`"));
  auto client = params->find("clientInfo");
  if (client == params->end() || !client->is_object() || !client->contains("name")) {
    return std::unexpected(std::string("missing field `clientInfo`"));
  }
  const std::string asked = revision->get<std::string>();
  std::string answered(kDefaultRevision);
  // A known revision is echoed and another one gets the default without failing the handshake:
  // "2025-03-26" comes back unchanged, "2020-01-01" is answered with "2025-11-25".
  if (std::find(kKnownRevisions.begin(), kKnownRevisions.end(), asked) != kKnownRevisions.end()) {
    answered = asked;
  } else {
    log::warn("Client asked for protocol revision " + asked + ", which this server does not know; answering " + answered);
  }
  // Diagnostic text is made only when it is written: the client's values may be large.
  if (log::enabled(log::Level::Info)) {
    // Only the presence of the name was checked, not its type, so both values are dumped as JSON
    // rather than read as strings.
    log::info("Client " + client->value("name", json()).dump(-1, ' ', false, json::error_handler_t::replace) + " " +
              client->value("version", json()).dump(-1, ' ', false, json::error_handler_t::replace) + " connected");
  }
  if (log::enabled(log::Level::Debug)) {
    const json capabilities = params->value("capabilities", json::object());
    log::debug("Client capabilities: " + capabilities.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return json{{"protocolVersion", answered},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
              {"instructions", kInstructions}};
}

int fail(const std::string& description) {
  std::fprintf(stderr, "Error: %s\n", description.c_str());
  std::fflush(stderr);
  return 1;
}

// The phases advance in this order and never go back; tool requests are handled only in Serving.
enum class Phase { AwaitInitialize, AwaitInitialized, Serving };

}  // namespace

// Starting a thread can throw while earlier ones already run. Destroying a joinable std::thread
// would terminate the process, so those are stopped and joined before the exception goes on.
WorkerPool::WorkerPool(unsigned threads) {
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          std::function<void()> work;
          {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping counts only once the queue is empty, so work posted before the destructor
            // still runs.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
            // Raised under the same lock that takes the work from the queue; otherwise wait_idle
            // could see an empty queue and no busy thread while a call is in hand.
            ++busy_;
          }
          // Runs without the lock so that other threads can post and take work. An exception
          // leaving it would terminate the process, so posted functions must handle their own.
          work();
          std::lock_guard lock(mutex_);
          --busy_;
          if (queue_.empty() && busy_ == 0) idle_.notify_all();
        }
      });
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker that has just tested the condition but does not wait yet
    // cannot miss the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

int serve(const Brisel& api, WorkerPool& pool, std::istream& in, std::FILE* out) {
  Writer writer(out);
  Phase phase = Phase::AwaitInitialize;
  std::string line;
  for (;;) {
    const LineRead read = read_line(in, line, kMaxLineBytes);
    if (read == LineRead::End) break;
    std::expected<Message, Refusal> message;
    if (read == LineRead::TooLong) {
      message = std::unexpected(Refusal{kInvalidRequest, "Invalid Request: the message is longer than " + std::to_string(kMaxLineBytes) + " bytes"});
    } else {
      // Accepts lines ending in "\r\n" as well; blank lines are then skipped without an answer.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      message = read_message(line);
    }
    if (!message) {
      const Refusal& refusal = message.error();
      writer.error(refusal.id, refusal.code, refusal.message);
      // While serving, a refused line costs only itself; during the handshake it ends the session
      // after the refusal is sent.
      if (phase != Phase::Serving) return fail("the client sent no valid message before the handshake completed: " + refusal.message);
      continue;
    }
    const Message& m = *message;
    // This server sends no requests, so a response has nothing to match.
    if (m.is_response) continue;
    // Tested ahead of the phases, so a ping is answered even before initialize.
    if (m.id && m.method == "ping") {
      writer.result(*m.id, json::object());
      continue;
    }

    if (phase == Phase::AwaitInitialize) {
      if (!m.id || m.method != "initialize") return fail("expected the initialize request, got " + describe(m));
      auto answer = initialize(m);
      if (!answer) {
        writer.error(*m.id, kInvalidParams, "invalid initialize request: " + answer.error());
        return fail("invalid initialize request: " + answer.error());
      }
      writer.result(*m.id, std::move(*answer));
      phase = Phase::AwaitInitialized;
      continue;
    }
    if (phase == Phase::AwaitInitialized) {
      if (m.id || m.method != "notifications/initialized") return fail("expected the initialized notification, got " + describe(m));
      phase = Phase::Serving;
      continue;
    }

    if (!m.id) continue;  // notifications (cancellation, progress) need no answer
    const json& id = *m.id;
    if (m.method == "tools/list") {
      writer.result(id, tools::list());
    } else if (m.method == "tools/call") {
      const json* params = params_of(m);
      // contains must come before the lookup: operator[] on a const JSON object requires the key
      // to exist.
      if (!params || !params->is_object() || !params->contains("name") || !(*params)["name"].is_string()) {
        writer.error(id, kInvalidParams, "failed to deserialize parameters: missing field `name`");
        continue;
      }
      auto arguments = params->find("arguments");
      // Arguments are checked on the reading thread, so a bad call is refused at once and only the
      // tool's run goes to the pool.
      auto call = tools::prepare(api, (*params)["name"].get<std::string>(), arguments == params->end() ? nullptr : &*arguments);
      if (!call) {
        writer.error(id, call.error().code, call.error().message);
        continue;
      }
      // The id is copied because the message it refers to is gone after this pass. The writer can
      // be held by reference because of the wait for the pool below.
      pool.post([&writer, id, run = std::move(*call)] { writer.result(id, tools::to_json(run())); });
    } else if (m.method == "initialize") {
      writer.error(id, kInvalidRequest, "the server is already initialized");
    } else {
      writer.error(id, kMethodNotFound, "Method not found: " + m.method);
    }
  }
  if (in.bad()) {
    pool.wait_idle();
    return fail("reading standard input failed");
  }
  // Calls still running answer before the process ends.
  pool.wait_idle();
  if (phase != Phase::Serving) return fail("standard input closed before the handshake completed");
  return 0;
}

}  // namespace brisel_mcp
