// The job records as they cross the wire: the upload's metadata written, the service's answers
// read strictly.
#include "cloud/job_types.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "text/json_read.h"

namespace brisel_core::cloud {
namespace {

namespace json_read = text::json_read;
using nlohmann::json;
// The error string is the finished description: each reader below stops at its first failure and
// passes that text up unchanged, so one bad member makes the whole answer unreadable.
template <typename T>
using Read = std::expected<T, std::string>;

// Names the record rather than a member, because the value itself has the wrong shape. An array
// given as the body of a JobHandle yields text ending in ", expected struct JobHandle".
std::string not_a(std::string_view record, const json& value) {
  return "invalid type: " + std::string(json_read::kind_of(value)) + ", expected " + std::string(record);
}

// The object of a record, refused when it is not one or repeats one of `keys`.
Read<const json*> record(const json& value, std::string_view name, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::unexpected(not_a(name, value));
  // Only the names in `keys` are checked, so a repeated unknown member passes. A new member has to
  // be added to its record's list as well, or its repeats go unnoticed.
  if (auto twice = json_read::duplicated(value, keys)) return std::unexpected(json_read::duplicate_field(*twice));
  // The pointer refers into the caller's value and lives no longer than it. The readers here use
  // it as a pass or fail check and go on reading from the value they passed in.
  return &value;
}

// Tests presence only: a member given as null is found, and it is the type check that follows
// which refuses it. The pointer refers into `object`.
Read<const json*> required(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(json_read::missing_field(key));
  return &*it;
}

// Integers and fractions both pass, so 3 reads as 3.0, while the string "3" and null are refused.
// No range is checked.
Read<double> number(const json& value, std::string_view key) {
  if (!value.is_number()) return std::unexpected(json_read::invalid_type(key, value, "f64"));
  return value.get<double>();
}

Read<std::string> text_field(const json& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(json_read::invalid_type(key, value, "a string"));
  return value.get<std::string>();
}

// Checks types, not sense: an end before its start or an empty text is accepted here. Lines
// without words are dropped later, when JobOutput::from_result builds its output.
Read<ResultLine> result_line(const json& value) {
  auto object = record(value, "struct ResultLine", {"start", "end", "text", "speaker"});
  if (!object) return std::unexpected(object.error());
  ResultLine line;
  // Both times go through the same steps, start first, so an answer lacking both is reported as
  // missing "start".
  for (auto [key, target] : {std::pair{"start", &line.start}, std::pair{"end", &line.end}}) {
    auto member = required(value, key);
    if (!member) return std::unexpected(member.error());
    auto n = number(**member, key);
    if (!n) return std::unexpected(n.error());
    *target = *n;
  }
  auto member = required(value, "text");
  if (!member) return std::unexpected(member.error());
  auto words = text_field(**member, "text");
  if (!words) return std::unexpected(words.error());
  line.text = std::move(*words);
  // Missing and null both leave the speaker unset, but an empty string is kept as a speaker id
  // that is set and empty.
  if (auto it = value.find("speaker"); it != value.end() && !it->is_null()) {
    auto speaker = text_field(*it, "speaker");
    if (!speaker) return std::unexpected(speaker.error());
    line.speaker = std::move(*speaker);
  }
  return line;
}

Read<CloudSpeaker> cloud_speaker(const json& value) {
  auto object = record(value, "struct CloudSpeaker", {"id", "seconds", "embedding", "embeddingModel"});
  if (!object) return std::unexpected(object.error());
  CloudSpeaker speaker;
  auto id = required(value, "id");
  if (!id) return std::unexpected(id.error());
  auto id_text = text_field(**id, "id");
  if (!id_text) return std::unexpected(id_text.error());
  speaker.id = std::move(*id_text);
  // Missing keeps the default of 0, but null is refused, since `number` takes numbers only.
  if (auto it = value.find("seconds"); it != value.end()) {
    auto n = number(*it, "seconds");
    if (!n) return std::unexpected(n.error());
    speaker.seconds = *n;
  }
  // Unlike "seconds", null is accepted here and reads as an empty embedding, the same as a missing
  // member. One element that is not a number refuses the speaker, and through `sequence` the whole
  // result.
  if (auto it = value.find("embedding"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(json_read::invalid_type("embedding", *it, "a sequence"));
    for (const auto& element : *it) {
      auto n = number(element, "embedding");
      if (!n) return std::unexpected(n.error());
      speaker.embedding.push_back(static_cast<float>(*n));
    }
  }
  // May be missing, which leaves the name empty, but null is refused because `text_field` takes
  // strings only.
  if (auto it = value.find("embeddingModel"); it != value.end()) {
    auto model = text_field(*it, "embeddingModel");
    if (!model) return std::unexpected(model.error());
    speaker.embedding_model = std::move(*model);
  }
  return speaker;
}

// All or nothing: the first element that fails discards those already read, and its error is
// returned without its position. `T` can't be deduced from the arguments, so callers name it.
template <typename T, typename ReadOne>
Read<std::vector<T>> sequence(const json& value, std::string_view key, ReadOne read_one) {
  if (!value.is_array()) return std::unexpected(json_read::invalid_type(key, value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto one = read_one(element);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// A value as the service sent it, without the reader's own bookkeeping members (whose names begin
// with NUL, which no JSON key the service writes can).
json without_bookkeeping(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(without_bookkeeping(element));
    return out;
  }
  // Strings, numbers, booleans and null end the recursion and are copied as they are.
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [key, member] : value.items()) {
    // The empty name is legal JSON and is kept; testing for it first also keeps `front()` off an
    // empty string.
    if (!key.empty() && key.front() == '\0') continue;
    out[key] = without_bookkeeping(member);
  }
  return out;
}

// The spelling on the wire, in lower case; `job_state_name` has the capitalised one for logs. A
// new state needs an entry here, a case there and a mention in the error text of JobStatus::read,
// which lists the names by hand.
constexpr std::pair<std::string_view, JobState> kStates[] = {
    {"queued", JobState::Queued}, {"transcribing", JobState::Transcribing}, {"writing", JobState::Writing},
    {"done", JobState::Done},     {"failed", JobState::Failed},             {"cancelled", JobState::Cancelled},
};

}  // namespace

// Uses ordered_json because a plain json object would sort its members by name. An empty
// vocabulary or marker list is still written, as [].
std::string JobRequest::to_json_text() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["language"] = language;
  out["vocabulary"] = vocabulary;
  out["markersMs"] = markers_ms;
  out["source"] = source;
  if (summary_language) out["summaryLanguage"] = *summary_language;
  // Texts that are not UTF-8 go with U+FFFD rather than failing the upload.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view job_state_name(JobState state) {
  switch (state) {
    case JobState::Queued: return "Queued";
    case JobState::Transcribing: return "Transcribing";
    case JobState::Writing: return "Writing";
    case JobState::Done: return "Done";
    case JobState::Failed: return "Failed";
    case JobState::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumerators. Having no `default` in the switch lets the
  // compiler warn when a new state has no case.
  return "Queued";
}

std::expected<JobHandle, std::string> JobHandle::read(std::string_view body) {
  auto parsed = json_read::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto object = record(*parsed, "struct JobHandle", {"jobId"});
  if (!object) return std::unexpected(object.error());
  auto id = required(*parsed, "jobId");
  if (!id) return std::unexpected(id.error());
  auto id_text = text_field(**id, "jobId");
  if (!id_text) return std::unexpected(id_text.error());
  return JobHandle{std::move(*id_text)};
}

std::expected<JobStatus, std::string> JobStatus::read(std::string_view body) {
  auto parsed = json_read::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto object = record(*parsed, "struct JobStatus", {"status", "transcribedUntil"});
  if (!object) return std::unexpected(object.error());
  JobStatus status;
  auto state = required(*parsed, "status");
  if (!state) return std::unexpected(state.error());
  auto name = text_field(**state, "status");
  if (!name) return std::unexpected(name.error());
  // Compares the first half of each pair with the name exactly, so "done" gives JobState::Done
  // while "Done" is an unknown variant.
  auto known = std::ranges::find(kStates, *name, &std::pair<std::string_view, JobState>::first);
  if (known == std::end(kStates)) {
    return std::unexpected("unknown variant `" + *name + "`, expected one of `queued`, `transcribing`, `writing`, `done`, `failed`, `cancelled`");
  }
  status.status = known->second;
  // Required in every state, so even a queued or failed job must send it, and null is refused.
  auto until = required(*parsed, "transcribedUntil");
  if (!until) return std::unexpected(until.error());
  auto seconds = number(**until, "transcribedUntil");
  if (!seconds) return std::unexpected(seconds.error());
  status.transcribed_until = *seconds;
  return status;
}

std::expected<JobResult, std::string> JobResult::read(std::string_view body) {
  auto parsed = json_read::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto object = record(*parsed, "struct JobResult", {"transcript", "outcome", "speakers"});
  if (!object) return std::unexpected(object.error());
  JobResult result;
  auto transcript = required(*parsed, "transcript");
  if (!transcript) return std::unexpected(transcript.error());
  auto lines = sequence<ResultLine>(**transcript, "transcript", result_line);
  if (!lines) return std::unexpected(lines.error());
  result.transcript = std::move(*lines);
  // Null satisfies `required`, and no type is checked, so {"transcript":[],"outcome":null} reads
  // as an empty transcript with the outcome text "null".
  auto outcome = required(*parsed, "outcome");
  if (!outcome) return std::unexpected(outcome.error());
  // The bookkeeping members have to go before the dump, or they would become part of the stored
  // outcome text.
  result.outcome = without_bookkeeping(**outcome).dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto it = parsed->find("speakers"); it != parsed->end() && !it->is_null()) {
    auto speakers = sequence<CloudSpeaker>(*it, "speakers", cloud_speaker);
    if (!speakers) return std::unexpected(speakers.error());
    result.speakers = std::move(*speakers);
  }
  return result;
}

}  // namespace brisel_core::cloud
