// An error that callers branch on: a kind the failing module declares, carried with the text the
// user reads.
//
// What must stay true: a caller decides by `kind()` alone; `message()` is only shown, logged or
// handed on as an answer, so rewording a message never changes what any caller does.
#pragma once

#include <string>
#include <utility>

namespace brisel_core::error {

template <typename Kind>
class TypedError {
 public:
  TypedError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Two errors are the same when their kinds are: the message is never what a caller decides by.
  // A test that checks the text compares `message()` on its own.
  bool operator==(const TypedError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace brisel_core::error
