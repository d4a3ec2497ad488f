// What a finished cloud job hands back about its transcript and its speakers, as the service
// sent it (parsed from its JSON by the job client).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brisel_core::cloud {

// One speaker the service told apart; `id` is only valid within its job.
struct CloudSpeaker {
  std::string id;
  double seconds = 0;
  std::vector<float> embedding;  // may be empty
  std::string embedding_model;   // "embeddingModel"; may be empty
};

// One transcript line; times are seconds from the start of the recording.
struct ResultLine {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::string> speaker;  // the job-local speaker id, as sent
};

}  // namespace brisel_core::cloud
