// Ask: a free-text question answered from the kept transcripts of one meeting or of all of them,
// with the lines that support the answer. One model call per question; nothing is stored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask/answer.h"
#include "ask/select.h"
#include "database/pool.h"
#include "host/host.h"
#include "llm/builtin.h"
#include "llm/client.h"
#include "secrets/secret_store.h"

namespace brisel_core::ask {

// The configured model, resolved for one question, and how much transcript its prompt may carry.
struct Llm {
  llm::client::LLMProvider provider = llm::client::LLMProvider::OpenAI;
  std::string model{};
  std::string api_key{};  // secret; empty for providers that take none
  std::optional<std::string> ollama_endpoint{};
  std::optional<std::string> custom_endpoint{};
  std::optional<std::uint32_t> max_tokens{};
  std::optional<float> temperature{};
  std::optional<float> top_p{};
  std::uint64_t budget = 0;  // line-cost units (about one model token each)
};

// What `ask` needs besides the question: the database, the key store, the host (only its data
// folder is used), the on-device generator (may be null) and the providers' addresses.
struct AskEnv {
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<secrets::SecretStore> secrets;
  std::shared_ptr<host::Host> host;
  std::shared_ptr<llm::builtin::BuiltinGenerator> builtin;
  llm::client::ChatSettings chat_settings{};
};

// The system prompt and user prompt in, the reply text or the chat's failure out.
using ModelCall = std::function<std::expected<std::string, llm::client::ChatError>(const std::string& system, const std::string& user)>;

// The model setting with its key and budget; the error texts the pages show when it is unusable.
std::expected<Llm, std::string> resolve_llm(database::Pool& pool, secrets::SecretStore& secrets, const std::filesystem::path& app_data_dir);

// The English name of the answer language: the `language` code when given, else (for a meeting)
// the summary language stored in its folder, else the detected one; none when nothing is known.
std::optional<std::string> answer_language(database::Pool& pool, const std::optional<std::string>& meeting_id,
                                           const std::optional<std::string>& language);

// The meeting's lines, corrections applied, in time order (insertion order breaking ties).
std::expected<std::vector<AskLine>, std::string> load_session_lines(database::Pool& pool, std::string_view meeting_id);
// Up to 3000 lines of any meeting containing a stem, newest meetings first.
std::expected<std::vector<AskLine>, std::string> load_candidate_lines(database::Pool& pool, const std::vector<std::string>& stems);

// The scope-dependent part of a question: a meeting id (even an empty one) asks about that meeting.
std::expected<AskAnswer, std::string> answer_question(database::Pool& pool, const std::optional<std::string>& meeting_id,
                                                      std::string_view question, const std::optional<std::string>& language_name,
                                                      std::uint64_t budget, const ModelCall& call);

// One chat completion with the resolved model (temperature 0.1 unless configured).
std::expected<std::string, llm::client::ChatError> complete(const Llm& llm, llm::builtin::BuiltinGenerator* generator,
                                                            const llm::client::ChatSettings& settings, const std::string& system,
                                                            const std::string& user);

// The whole question. Blocks on the database and the model; run it on a worker.
std::expected<AskAnswer, std::string> ask(std::string_view question, const std::optional<std::string>& meeting_id,
                                          const std::optional<std::string>& language, const AskEnv& env);

}  // namespace brisel_core::ask
