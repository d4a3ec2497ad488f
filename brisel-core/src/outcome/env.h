// The environment of one write-up: where its events go, who is told that an outcome was stored,
// the on-device generator, the key store, and the addresses of the model services. The database
// pool travels beside it. Every member is shared, so several runs may hold one at once.
#pragma once

#include <memory>
#include <string_view>

#include "database/pool.h"
#include "host/host.h"
#include "llm/builtin.h"
#include "llm/client.h"
#include "secrets/secret_store.h"

namespace brisel_core::outcome {

class OutcomeHooks {
 public:
  virtual ~OutcomeHooks() = default;
  // Called once the meeting's outcome is stored and before "outcome-written" is sent; the caller
  // waits for it.
  virtual void outcome_written(std::shared_ptr<database::Pool> pool, std::string meeting_id) = 0;
};

struct OutcomeEnv {
  std::shared_ptr<host::Host> host;
  std::shared_ptr<OutcomeHooks> hooks;
  std::shared_ptr<llm::builtin::BuiltinGenerator> builtin;  // may be empty
  std::shared_ptr<secrets::SecretStore> secrets;            // the providers' keys
  llm::client::ChatSettings chat_settings{};

  // "outcome-written" {"meetingId"}.
  void emit_outcome_written(std::string_view meeting_id) const;
  // A diagnostics note "write-up failed: <error>", then "outcome-failed" {"meetingId", "error"}
  // with the bare error text.
  void emit_outcome_failed(std::string_view meeting_id, std::string_view error) const;
};

}  // namespace brisel_core::outcome
