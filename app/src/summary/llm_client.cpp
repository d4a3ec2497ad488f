/*
 * Hands a generation to the engine client and splits its error: the message alone goes back to the
 * caller, while the full chain goes to the log.
 */
#include "summary/llm_client.h"

#include "log/log.h"
#include "summary/summary_engine/client.h"

namespace app_lib::summary::llm_client {

std::expected<std::string, std::string> ShellBuiltin::generate(std::string_view model, std::string_view system_prompt, std::string_view user_prompt,
                                                               const brisel_core::sync::CancelToken* cancel) {
  auto text = summary_engine::client::generate_with_builtin(app_data_dir_, model, system_prompt, user_prompt, cancel, options_);
  if (text) return std::move(*text);
  // An error without a cause, such as an unknown model name, is returned without a warning here.
  if (!text.error().cause.empty()) brisel_core::log::warn("app_lib::summary::llm_client", "On-device generation failed: {}", text.error().chain());
  return std::unexpected(text.error().message);
}

}  // namespace app_lib::summary::llm_client
