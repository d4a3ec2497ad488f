// Storing the outcome Brisel Cloud wrote for a meeting.
#include "cloud/run_outcome.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include <fmt/format.h>
#include "llm/processor.h"
#include "meeting_markdown/meeting_markdown.h"

namespace brisel_core::cloud::run {
namespace {

using database::repositories::meeting::MeetingsRepository;
using database::repositories::summary::SummaryProcessesRepository;

constexpr std::string_view kNoSummary = "The cloud returned no summary";
constexpr std::string_view kReplaced = "The outcome was replaced while it was being saved";
constexpr std::chrono::seconds kFresh{300};

// Strips only the six ASCII white-space characters, so a no-break space stays in the text. For "
// ab " the first kept index is 2 and the last is 3, which gives a length of 3 - 2 + 1 = 2.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank input has to leave here, because substr throws when it starts at npos.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// The summary when it is a string with more than white space.
std::optional<std::string> summary_of(const nlohmann::json& outcome) {
  if (!outcome.is_object()) return std::nullopt;
  auto it = outcome.find("summary");
  if (it == outcome.end() || !it->is_string()) return std::nullopt;
  std::string summary = trimmed(it->get_ref<const std::string&>());
  if (summary.empty()) return std::nullopt;
  return summary;
}

// "[mm:ss] " below an hour, "[h:mm:ss] " from there on; negative times as 0.
std::string stamp(const nlohmann::json& t) {
  // A time that is not a number gives no stamp, and the item is still listed without one.
  if (!t.is_number()) return {};
  double seconds = t.get<double>();
  // The negated test also catches not-a-number, which a plain "seconds < 0" would let through to
  // the cast.
  if (!(seconds > 0)) seconds = 0;
  // The cap comes before the cast because converting a double beyond the integer's range is
  // undefined. The fraction is cut off, so 3599.9 becomes 3599 and prints "[59:59] ".
  const auto n = static_cast<std::uint64_t>(std::min(seconds, 1e18));
  if (n < 3600) return fmt::format("[{:02}:{:02}] ", n / 60, n % 60);
  // For 3725 seconds: 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, giving "[1:02:05] ".
  return fmt::format("[{}:{:02}:{:02}] ", n / 3600, n / 60 % 60, n % 60);
}

}  // namespace

// An unusable element is skipped without failing the rest. An empty return means there is nothing
// to list, and `outcome_to_markdown` relies on that to leave out the heading. With `with_owner`,
// text "Send notes", t 75 and owner "Ana" give "- [01:15] Send notes — Owner: Ana".
std::string items(const nlohmann::json& outcome, std::string_view key, bool with_owner) {
  std::string out;
  if (!outcome.is_object()) return out;
  auto list = outcome.find(key);
  if (list == outcome.end() || !list->is_array()) return out;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    const std::string words = trimmed(text->get_ref<const std::string&>());
    if (words.empty()) continue;
    out += "- ";
    if (auto t = element.find("t"); t != element.end()) out += stamp(*t);
    out += words;
    if (with_owner) {
      if (auto owner = element.find("owner"); owner != element.end() && owner->is_string()) {
        if (std::string name = trimmed(owner->get_ref<const std::string&>()); !name.empty()) out += " \u2014 Owner: " + name;
      }
    }
    out += "\n";
  }
  return out;
}

std::string outcome_to_markdown(const nlohmann::json& outcome) {
  std::string summary;
  if (outcome.is_object()) {
    if (auto it = outcome.find("summary"); it != outcome.end() && it->is_string()) summary = trimmed(it->get_ref<const std::string&>());
  }
  // The heading is written even when the summary is missing or blank; refusing such an outcome is
  // left to `store_outcome`.
  std::string markdown = "## Summary\n" + summary + "\n";
  if (std::string decisions = items(outcome, "decisions", false); !decisions.empty()) markdown += "\n## Key Decisions\n" + decisions;
  if (std::string actions = items(outcome, "actions", true); !actions.empty()) markdown += "\n## Action Items\n" + actions;
  return markdown;
}

nlohmann::ordered_json result_json(const nlohmann::json& outcome) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["markdown"] = outcome_to_markdown(outcome);
  result["source"] = "cloud";
  return result;
}

bool cloud_outcome_is_fresh(const std::optional<std::string>& result, database::DateTimeUtc updated_at, database::DateTimeUtc now) {
  if (!result) return false;
  // With exceptions turned off, damaged text yields a discarded value, which the next line treats
  // as not fresh.
  const nlohmann::json parsed = nlohmann::json::parse(*result, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  auto source = parsed.find("source");
  // Matches the marker `result_json` writes; a result with another source or none is not fresh,
  // however recent.
  if (source == parsed.end() || !source->is_string() || source->get_ref<const std::string&>() != "cloud") return false;
  // Whole seconds, cut toward zero: a time ahead of now is a negative span and counts as fresh.
  return std::chrono::duration_cast<std::chrono::seconds>(now - updated_at) < kFresh;
}

std::optional<std::string> store_outcome(const outcome::OutcomeEnv& env, const std::shared_ptr<database::Pool>& pool,
                                         std::string_view meeting_id, const nlohmann::json& outcome) {
  // This time identifies the attempt: the same value goes to the reset, the failure and the
  // completion, so all three must keep using it.
  const database::DateTimeUtc started = database::now_utc();
  if (auto reset = SummaryProcessesRepository::create_or_reset_process(*pool, meeting_id, started); !reset) {
    return "Could not start saving the outcome: " + reset.error().display();
  }
  const nlohmann::ordered_json result = result_json(outcome);
  const std::string markdown = result["markdown"].get<std::string>();
  // Tested after the reset, so the failure is recorded on the attempt just begun. The same text
  // goes to the record, the event and the caller.
  if (!summary_of(outcome)) {
    (void)SummaryProcessesRepository::update_process_failed(*pool, meeting_id, started, kNoSummary);
    env.emit_outcome_failed(meeting_id, kNoSummary);
    return std::string(kNoSummary);
  }
  // The repository writes the record compactly; ordered keys keep "markdown" before "source". The
  // meeting takes the outcome's name in the same write.
  auto title = llm::processor::extract_meeting_name_from_markdown(markdown);
  // An empty name counts as no name, so the write below is not handed a blank title.
  if (title && title->empty()) title.reset();
  // The round trip through text turns the ordered object into a plain one, whose keys sort by
  // name, so "markdown" still precedes "source".
  auto saved = SummaryProcessesRepository::update_process_completed(*pool, meeting_id, started, nlohmann::json::parse(result.dump()), 0, 0.0,
                                                                    title ? std::optional<std::string_view>(*title) : std::nullopt);
  if (!saved) {
    std::string error = "Could not save the outcome: " + saved.error().display();
    env.emit_outcome_failed(meeting_id, error);
    return error;
  }
  // The write itself worked but the attempt was no longer the current one. The caller gets the
  // text, while no event is sent and meeting.md is left alone.
  if (!*saved) return std::string(kReplaced);
  // Runs only once the outcome is stored, since it is given just the pool and the meeting id. The
  // hooks and the event follow it.
  meeting_markdown::regenerate_meeting_markdown(*pool, meeting_id);
  if (env.hooks) env.hooks->outcome_written(pool, std::string(meeting_id));
  env.emit_outcome_written(meeting_id);
  return std::nullopt;
}

}  // namespace brisel_core::cloud::run
