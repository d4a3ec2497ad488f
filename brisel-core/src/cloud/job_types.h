// What a finished cloud job hands back about its transcript and its speakers, as the service
// sent it (parsed from its JSON by the job client).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// The metadata of an upload. Written only; `to_json_text` gives the compact JSON the service reads,
// members in declaration order, "summaryLanguage" left out when there is none.
struct JobRequest {
  std::string language;  // a language code, or "auto"
  std::vector<std::string> vocabulary;
  std::vector<std::uint64_t> markers_ms;  // "markersMs"
  std::string source = "mac";             // "watch" for a meeting recorded on the watch
  std::optional<std::string> summary_language;

  std::string to_json_text() const;
};

// The answers below are read strictly: a wrong type, a missing required member, a member given
// twice or anything after the JSON value makes the answer unreadable; unknown members are ignored.
// A failure is the reader's description, which callers put after "Unexpected answer: ".

// The answer to an upload. The id is opaque and sent back verbatim.
struct JobHandle {
  std::string job_id;  // "jobId"
  static std::expected<JobHandle, std::string> read(std::string_view text);
};

enum class JobState { Queued, Transcribing, Writing, Done, Failed, Cancelled };
// "Queued", "Transcribing", ...: how a state is written in log lines.
std::string_view job_state_name(JobState state);

struct JobStatus {
  JobState status = JobState::Queued;
  double transcribed_until = 0;  // "transcribedUntil", seconds; required
  static std::expected<JobStatus, std::string> read(std::string_view text);
};

struct JobResult {
  std::vector<ResultLine> transcript;  // required, never null
  // The written outcome as compact JSON text, handed on unchanged; "null" when the service sent null.
  std::string outcome = "null";
  std::vector<CloudSpeaker> speakers;  // missing or null reads as none
  static std::expected<JobResult, std::string> read(std::string_view text);
};

}  // namespace brisel_core::cloud
