// A meeting's written outcome read back from its stored Markdown as summary, decisions and
// actions, and the two splits of one list item (owner and due date; time stamp) that the session
// view and the exports apply. The rules are forgiving and line based, so that the shapes language
// models produce (ATX or whole-line bold headings, several bullet styles, numbered lists, task
// boxes, bold markers) all read; sections are found by English keywords, and by the order of the
// headings when the outcome is written in another language. Nothing here writes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::sessions::outcome {

struct OutcomeContent {
  std::string summary;                 // lines joined by one line feed, trimmed
  std::vector<std::string> decisions;  // one per list item, in order
  std::vector<std::string> actions;    // one per list item, in order

  bool operator==(const OutcomeContent&) const = default;
};

// Where the lines under a heading go. Preamble is the state before any recognised heading.
enum class Section { Preamble, Summary, Decisions, Actions, Ignored };

// The meeting's parsed outcome; nothing when the job record is missing, holds no result, or its
// result is not a JSON object with a non-blank "markdown" string. Fails only when the database
// read fails: "Failed to load outcome: <error>". The record's status plays no part.
std::expected<std::optional<OutcomeContent>, std::string> load_outcome(database::Pool& pool, std::string_view meeting_id);

// The outcome of a stored result document (the `result` text of the job record), under the same
// rules as load_outcome, for callers that already hold the record.
std::optional<OutcomeContent> outcome_from_result(std::string_view result);

// Never fails: text without recognised structure becomes a summary of all its lines.
OutcomeContent parse_outcome_markdown(std::string_view markdown);

// The title of an ATX heading ("## Title") or of a whole-line bold one ("**Title**",
// "**Title**:"), without bold markers and trailing colons; nothing for any other line.
std::optional<std::string> heading_title(std::string_view line);

// The section an already lower-cased heading title names by its English keywords, first match
// winning ("Summary of decisions" is a decisions heading); nothing when it names none.
std::optional<Section> english_section(std::string_view lowered_title);

// The text of one list line without its bullet, its list number (one to three digits), its task
// box and bold markers; nothing for a blank line, a rule or a table separator.
std::optional<std::string> list_item_text(std::string_view line);

struct OwnerSplit {
  std::string text;                  // the task, with ", due <date>" when the item gave a date
  std::optional<std::string> owner;  // nothing for none, or "TBD", "n/a" and the like

  bool operator==(const OwnerSplit&) const = default;
};
// Takes the "Owner:" clause (any letter case) and its due date out of an action item.
OwnerSplit split_owner(std::string_view item);

struct TimestampSplit {
  std::optional<double> seconds;  // the stamp's value; nothing when the item has none
  std::string text;               // the item without the stamp

  bool operator==(const TimestampSplit&) const = default;
};
// Takes a time stamp off the start ("[00:12] – x", "1:02:03 x") or the end ("x (12:30)") of an item.
TimestampSplit split_timestamp(std::string_view item);

// A time stamp of two or three ":"-separated groups of ASCII digits, in seconds ("1:05" is 65,
// "1:02:03" is 3,723); groups have no upper limit ("0:75" is 75). Nothing for any other text.
std::optional<double> parse_timestamp(std::string_view stamp);

}  // namespace brisel_core::sessions::outcome
