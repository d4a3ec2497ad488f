// What a command sees of one request: its arguments, the managed state it borrows and the
// application handle; and what it answers.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::ipc {

// A command's answer: its result, or its error value (a text for almost every command).
using Reply = std::expected<nlohmann::json, nlohmann::json>;

inline Reply fail(std::string text) { return std::unexpected(nlohmann::json(std::move(text))); }

// One request as the shell delivers it.
struct Request {
  std::string name;
  // The arguments: a JSON value (normally an object of named arguments) or a raw byte buffer.
  std::variant<nlohmann::json, std::vector<unsigned char>> body;
  // The label of the window whose page sent the request.
  std::string window_label;
};

// The one-shot answer channel of a request: it can be moved, never copied, and only its first
// answer is delivered. Any thread may answer.
class Responder {
 public:
  using Deliver = std::move_only_function<void(Reply)>;
  Responder() = default;
  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void respond(Reply reply) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(reply));
  }
  bool answered() const { return !deliver_; }

 private:
  Deliver deliver_;
};

namespace detail {

// How a JSON value is named in a type mismatch: `string "abc"`, `integer `5``, `map`.
std::string describe_found(const nlohmann::json& value);
// nlohmann's message without its "[json.exception...] " prefix.
std::string strip_json_prefix(std::string_view what);

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
std::string expected_name() {
  if constexpr (std::same_as<T, bool>) return "a boolean";
  else if constexpr (std::same_as<T, std::string>) return "a string";
  else if constexpr (std::integral<T>) return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::floating_point<T>) return "f" + std::to_string(sizeof(T) * 8);
  else if constexpr (is_vector<T>::value) return "a sequence";
  else return "a value of the expected shape";
}

template <typename T>
std::expected<T, std::string> decode(const nlohmann::json& value) {
  auto mismatch = [&] { return std::unexpected("invalid type: " + describe_found(value) + ", expected " + expected_name<T>()); };
  if constexpr (std::same_as<T, nlohmann::json>) {
    return value;
  } else if constexpr (std::same_as<T, bool>) {
    if (!value.is_boolean()) return mismatch();
    return value.get<bool>();
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) return mismatch();
    return value.get_ref<const std::string&>();
  } else if constexpr (std::integral<T>) {
    if (!value.is_number_integer()) return mismatch();
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                          : (value.get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                             (std::is_unsigned_v<T> || value.get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<T>::max())));
    if (!fits) return std::unexpected("invalid value: " + describe_found(value) + ", expected " + expected_name<T>());
    return value.get<T>();
  } else if constexpr (std::floating_point<T>) {
    if (!value.is_number()) return mismatch();
    return value.get<T>();
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return mismatch();
    T out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto decoded = decode<typename T::value_type>(item);
      if (!decoded) return std::unexpected(decoded.error());
      out.push_back(std::move(*decoded));
    }
    return out;
  } else {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(strip_json_prefix(e.what()));
    }
  }
}

}  // namespace detail

// Reads a command's parameters out of its request, in the order the command asks for them; the
// first failure is the command's answer.
class Args {
 public:
  // `responder`, when given, is the request's answer channel, which a command that answers later
  // may take over.
  Args(std::string_view command, const Request& request, shell::AppHandle& app, Responder* responder = nullptr)
      : command_(command), request_(request), app_(app), responder_(responder) {}

  // A required JSON argument under its camelCase key.
  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    auto decoded = detail::decode<T>(**found);
    if (!decoded) return std::unexpected(invalid(key, decoded.error()));
    return decoded;
  }

  // An optional JSON argument; null counts as absent.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found || (*found)->is_null()) return std::optional<T>{};
    auto decoded = detail::decode<T>(**found);
    if (!decoded) return std::unexpected(invalid(key, decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }

  // A managed state object, borrowed from the registry.
  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> state() const {
    if (auto object = app_.state().get<T>()) return object;
    return std::unexpected(unmanaged(typeid(T)));
  }

  shell::AppHandle& app() const { return app_; }

  // Takes the answer channel over: the dispatcher then delivers nothing itself, and the taker
  // must answer (from any thread, at any later time). Fails when there is none to take.
  std::expected<Responder, std::string> take_responder() const {
    if (!responder_ || responder_->answered()) return std::unexpected("command " + std::string(command_) + " cannot answer later");
    Responder taken = std::move(*responder_);
    *responder_ = Responder();  // a moved-from channel is not promised to be empty
    return taken;
  }
  std::string_view command() const { return command_; }
  const Request& request() const { return request_; }

 private:
  // The member under `key`: an error for a byte body, null when absent.
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;
  std::string invalid(std::string_view key, const std::string& cause) const;
  std::string unmanaged(const std::type_info& type) const;

  std::string_view command_;
  const Request& request_;
  shell::AppHandle& app_;
  Responder* responder_;
};

}  // namespace app_lib::ipc
