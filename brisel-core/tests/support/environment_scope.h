// One environment variable of the process, set (or removed) for a scope and as before at its end:
// the environment is the process's, and the cases after this one start with it as it was.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace brisel_core::test_support {

class EnvironmentScope {
 public:
  // `value` empty: the variable is removed for the scope.
  EnvironmentScope(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* was = std::getenv(name_.c_str())) before_ = was;
    put(value);
  }
  ~EnvironmentScope() { put(before_); }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  void put(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    ::tzset();  // the C library reads TZ once until told
  }

  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace brisel_core::test_support
