// A finished meeting as it leaves the application: the export document that every writer (the
// Markdown text and e-mail recap, the PDF and the Word document) consumes, the user's selection of
// what goes in, and the one line that describes the recording consent. Building the document only
// reads; dates are shown in the machine's local time zone with English names whatever the locale.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "database/repositories/recording_extras.h"

// `export` is a keyword, hence the underscore.
namespace brisel_core::sharing::export_ {

// An outcome list item or a typed note: its time (seconds from the recording start) and text.
struct Item {
  std::optional<double> t;
  std::string text;

  bool operator==(const Item&) const = default;
};

// A transcript line with the user's corrections applied.
struct Line {
  std::optional<double> t;  // the line's start
  std::string text;
  std::optional<std::string> speaker;  // the name or letter label to print
  bool edited = false;

  bool operator==(const Line&) const = default;
};

// The title of a meeting whose own title is blank, in the document and in its file name.
inline constexpr std::string_view kUntitled = "Brisel session";

// Every text is valid UTF-8 (stored bytes that are not were mended when it was read).
struct Doc {
  std::string title;  // as stored; kUntitled when blank
  std::string meta;  // date · length · tag
  std::string summary;
  std::vector<Item> decisions;
  std::vector<Item> actions;
  std::vector<Item> notes;
  std::vector<Line> lines;
  std::optional<std::string> consent;
};

// What the user chose to export. Read strictly: each key must be present and a boolean, given as
// an object (other keys ignored) or as an array of exactly four booleans in field order.
struct Include {
  bool outcome = false;     // summary, decisions, actions, typed notes
  bool transcript = false;  // the transcript lines
  bool speakers = false;    // stored names; when clear, "Speaker A", "Speaker B", ...
  bool recording = false;   // the audio file is handed out beside the document

  static std::expected<Include, std::string> from_json(const nlohmann::json& value);
};
// For the IPC argument reader: throws the reader's error as nlohmann's exception type.
void from_json(const nlohmann::json& j, Include& value);

// The document of one meeting. Fails with "Session not found" for an unknown id, with the
// invalid-data text for a blank one, with the outcome reader's text, or with the database's text.
std::expected<Doc, std::string> load_doc(database::Pool& pool, std::string_view meeting_id, const Include& include);

// "Announced <time> · <region> · “<wording>”", then " · " and the participants' tally when any are
// listed. A time that is not RFC 3339 is shown as stored.
std::string consent_text(const database::repositories::recording_extras::ConsentRecord& consent);

}  // namespace brisel_core::sharing::export_
