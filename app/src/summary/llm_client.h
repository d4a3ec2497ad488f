// The on-device generator the chat call uses, over the `vendrel` child.
#pragma once

#include <filesystem>

#include "llm/builtin.h"
#include "summary/summary_engine/sidecar.h"

namespace app_lib::summary::llm_client {

class ShellBuiltin final : public brisel_core::llm::builtin::BuiltinGenerator {
 public:
  // `app_data_dir` may be empty when the shell cannot resolve it; the model then is not found.
  explicit ShellBuiltin(std::filesystem::path app_data_dir, summary_engine::sidecar::SidecarOptions options = {})
      : app_data_dir_(std::move(app_data_dir)), options_(std::move(options)) {}

  // One generation; an error is its message for the user alone, without the causes beneath it.
  std::expected<std::string, std::string> generate(std::string_view model, std::string_view system_prompt, std::string_view user_prompt,
                                                   const brisel_core::sync::CancelToken* cancel) override;

 private:
  std::filesystem::path app_data_dir_;
  summary_engine::sidecar::SidecarOptions options_;
};

}  // namespace app_lib::summary::llm_client
