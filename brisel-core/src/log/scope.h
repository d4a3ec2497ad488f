// The log's owner for a scope: what a test changes in the process's one log, given back at the
// scope's end.
#pragma once

#include <string_view>

#include "log/log.h"

namespace brisel_core::log {

// The log's owner for a scope (a test's): while it lives the log has the filter `filter`, its
// lines go to `sink` (may be empty) besides standard error and the files, and a last word given
// inside it ends the log only until the scope ends. At its end the filter, the sink and whether
// the log had ended are as before it. Scopes nest; a scope ends on the thread of its choosing,
// and no line reaches its sink after that.
class Scope {
 public:
  explicit Scope(std::string_view filter, Sink sink = {});
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Filter filter_;
  Sink sink_;
  bool sealed_ = false;
};

}  // namespace brisel_core::log
