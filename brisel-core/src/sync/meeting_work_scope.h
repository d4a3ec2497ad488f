// The work claims' owner for a scope (sync/meeting_work.h).
#pragma once

#include <memory>

namespace brisel_core::sync::meeting_work {

// The claims' owner for a scope (a test's): claims made while it lives are its own, so neither
// the claims made before it nor those made after its end are seen by its stops and questions;
// at its end the claims from before it are back. A claim ends in the registry it was made in.
struct Registry;
class RegistryScope {
 public:
  RegistryScope();
  ~RegistryScope();
  RegistryScope(const RegistryScope&) = delete;
  RegistryScope& operator=(const RegistryScope&) = delete;

 private:
  std::shared_ptr<Registry> before_;
};

}  // namespace brisel_core::sync::meeting_work
