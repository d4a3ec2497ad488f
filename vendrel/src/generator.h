// The model vendrel holds: loaded on the first request that names it, kept for the requests after
// it, replaced when a request names another file or context size, dropped when idle.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "messages.h"

struct llama_model;
struct llama_context;

namespace vendrel {

class Generator {
 public:
  Generator();
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Runs one request to its end: the completion text (stop text excluded), or why it failed.
  std::expected<std::string, std::string> generate(const GenerateRequest& request);

  // Frees the model and its context; the next request loads it again.
  void unload();
  bool loaded() const { return model_ != nullptr; }

 private:
  std::expected<void, std::string> prepare(const GenerateRequest& request);

  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  std::string model_path_;
  std::uint32_t context_size_ = 0;
};

}  // namespace vendrel
