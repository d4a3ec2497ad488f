/*
 * Rebuilds a meeting's Markdown file from database rows and copies two facts into the folder's
 * JSON metadata. A rebuild looks up the folder, loads transcript lines and the stored summary
 * result, turns that result into text, renders one string and swaps it in through a temporary
 * file. The summary text comes from the first of three result shapes that yields something
 * readable. The metadata syncs read the file inside the update callback, change only their own
 * keys and hand back the whole object. The try_ functions return errors as text, and their void
 * wrappers log them.
 */
#include "meeting_markdown/meeting_markdown.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "recording/metadata_file.h"
#include "text/uuid.h"

namespace brisel_core::meeting_markdown {
namespace {

constexpr std::string_view kTarget = "brisel_core::meeting_markdown";

using database::repositories::meeting::MeetingsRepository;
using database::repositories::summary::SummaryProcessesRepository;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the argument, so it must not outlive the text passed in. Text made
// only of whitespace gives an empty view, which the callers here treat as no text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Minutes are not folded into hours: 3725.9 seconds is floored to 3725 and shown as 62:05. A
// missing, negative or non-finite start falls back to the line's stored timestamp text.
std::string line_stamp(const database::models::Transcript& line) {
  const auto start = line.audio_start_time;
  if (start && std::isfinite(*start) && *start >= 0) {
    const double whole = std::floor(*start);
    // Converting a double beyond the 64-bit range is undefined behaviour, so values from 9.2e18,
    // just under the limit of about 9.22e18, are clamped before the cast.
    const std::int64_t s = whole >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(whole);
    return fmt::format("**[{:02d}:{:02d}]**", s / 60, s % 60);
  }
  return "**[" + line.timestamp + "]**";
}

// The meeting folder as stored, or none when it is absent or blank.
std::expected<std::optional<std::filesystem::path>, std::string> meeting_folder(database::Pool& pool, std::string_view meeting_id,
                                                                                 std::optional<database::models::MeetingModel>* out) {
  // Three outcomes are kept apart: a database error is the unexpected value, an absent meeting or
  // blank folder is an empty optional, and otherwise the path is returned.
  auto meeting = MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected(meeting.error().display());
  if (!*meeting) return std::optional<std::filesystem::path>();
  const auto& folder = (*meeting)->folder_path;
  if (!folder || trim(*folder).empty()) return std::optional<std::filesystem::path>();
  // The path is built before the meeting is moved out, because `folder` refers into that meeting.
  // `out` is filled only when a path is returned.
  std::filesystem::path path(*folder);
  if (out) *out = std::move(*meeting);
  return std::optional<std::filesystem::path>(std::move(path));
}

}  // namespace

std::string render_markdown(std::string_view title, std::string_view date, std::string_view meeting_id,
                            const std::vector<database::models::Transcript>& lines, const std::optional<std::string>& summary) {
  std::string out;
  out += fmt::format("# {}\n\n- **Date:** {}\n- **Meeting ID:** {}\n\n## Summary\n\n", title, date, meeting_id);
  // A summary of nothing but whitespace is treated like a missing one, so the placeholder appears
  // instead of an empty section.
  const std::string_view shown = summary ? trim(*summary) : std::string_view();
  if (shown.empty()) {
    out += "_No summary yet._\n\n";
  } else {
    out += shown;
    out += "\n\n";
  }
  out += "## Transcript\n\n";
  if (lines.empty()) {
    out += "_No transcript yet._\n";
  } else {
    // The two spaces before the newline are a Markdown hard line break; without them a viewer
    // would run the transcript lines together into one paragraph.
    for (const auto& line : lines) out += fmt::format("{} {}  \n", line_stamp(line), trim(line.transcript));
  }
  return out;
}

// Walks the block tree depth first, a parent's text ahead of its children's: a block "A" with a
// child "B" appends "A" and then "B". Pieces of one block's content are joined without a
// separator, since they are runs of the same line. A block without visible text adds no entry, but
// its children are still visited.
void collect_block_text(const nlohmann::json& block, std::vector<std::string>& entries) {
  if (!block.is_object()) return;
  std::string own;
  if (auto content = block.find("content"); content != block.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      if (auto text = item.find("text"); text != item.end() && text->is_string()) own += text->get<std::string>();
    }
  }
  if (!trim(own).empty()) entries.push_back(std::move(own));
  if (auto children = block.find("children"); children != block.end() && children->is_array()) {
    for (const auto& child : *children) collect_block_text(child, entries);
  }
}

// Entries are joined by a blank line, so "A" and "B" become two paragraphs. Input that is not an
// array, or holds no text, gives none rather than an empty string, which lets the caller try its
// next source.
std::optional<std::string> blocknote_blocks_to_text(const nlohmann::json& blocks) {
  if (!blocks.is_array()) return std::nullopt;
  std::vector<std::string> entries;
  for (const auto& block : blocks) collect_block_text(block, entries);
  if (entries.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "\n\n" : "") + entries[i];
  return out;
}

std::optional<std::string> extract_summary_markdown(std::string_view result) {
  // Exceptions are turned off for the parse; malformed text comes back as a discarded value and
  // ends as no summary.
  const auto value = nlohmann::json::parse(result, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  if (auto md = value.find("markdown"); md != value.end() && md->is_string()) {
    const auto& text = md->get_ref<const std::string&>();
    if (!trim(text).empty()) return std::string(trim(text));
  }
  // Reached when "markdown" is missing, not a string or blank. A block document without text also
  // falls through to the sections below.
  if (auto blocks = value.find("summary_json"); blocks != value.end()) {
    if (auto text = blocknote_blocks_to_text(*blocks)) return text;
  }
  const auto pointer = nlohmann::json::json_pointer("/MeetingNotes/sections");
  // The pointer is tested first because `at` throws when a step of the path is missing.
  if (value.contains(pointer) && value.at(pointer).is_array()) {
    std::vector<std::string> pieces;
    for (const auto& section : value.at(pointer)) {
      if (!section.is_object()) continue;
      std::string piece;
      if (auto title = section.find("title"); title != section.end() && title->is_string() && !title->get<std::string>().empty()) {
        piece = "### " + title->get<std::string>() + "\n\n";
      }
      if (auto blocks = section.find("blocks"); blocks != section.end()) {
        if (auto text = blocknote_blocks_to_text(*blocks)) piece += *text;
      }
      // A section with a title but no block text is kept as a bare heading; one with neither is
      // dropped, so it leaves no stray blank lines.
      if (!trim(piece).empty()) pieces.push_back(std::move(piece));
    }
    if (!pieces.empty()) {
      std::string out;
      for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? "\n\n" : "") + pieces[i];
      return out;
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> write_markdown_file(const std::filesystem::path& folder, std::string_view text) {
  const auto target = folder / "meeting.md";
  // The unique name keeps two rebuilds running at once from writing into each other's temporary
  // file, and the shared folder lets the final step be a rename within one directory.
  const auto temporary = folder / (".meeting.md." + text::new_uuid_v4() + ".tmp");
  if (auto written = recording::atomic_file::write_temporary(temporary, text); !written) {
    return std::unexpected("Failed to write " + temporary.string());
  }
  // Flushed to the disk with its folder: after a power cut `meeting.md` is the old or the new
  // text, never an empty file.
  if (auto placed = recording::atomic_file::put_in_place(temporary, target); !placed) {
    std::error_code ec;
    // The removal's own error is ignored so that the caller gets the reason the replacement
    // failed.
    std::filesystem::remove(temporary, ec);
    return std::unexpected("Failed to replace " + target.string() + " with " + temporary.string());
  }
  return {};
}

std::expected<void, std::string> try_regenerate(database::Pool& pool, std::string_view meeting_id) {
  std::optional<database::models::MeetingModel> meeting;
  auto folder = meeting_folder(pool, meeting_id, &meeting);
  if (!folder) return std::unexpected(folder.error());
  // Past this check `meeting` is filled, because the lookup sets it whenever it returns a path;
  // the rendering below dereferences it on that ground.
  if (!*folder) return {};
  auto lines = MeetingsRepository::get_all_meeting_transcripts(pool, meeting_id);
  if (!lines) return std::unexpected(lines.error().display());
  auto row = SummaryProcessesRepository::get_summary_data_for_meeting(pool, meeting_id);
  if (!row) return std::unexpected(row.error().display());
  std::optional<std::string> summary;
  // No row, a null result and a result without readable text all leave the summary empty, and the
  // file then shows its placeholder.
  if (*row && (*row)->result) summary = extract_summary_markdown(*(*row)->result);
  const std::string text = render_markdown(meeting->title, database::to_db_text(meeting->created_at), meeting_id, *lines, summary);
  return write_markdown_file(**folder, text);
}

void regenerate_meeting_markdown(database::Pool& pool, std::string_view meeting_id) {
  if (auto done = try_regenerate(pool, meeting_id); !done) {
    log::error(kTarget, "Failed to regenerate meeting.md for {}: {}", meeting_id, done.error());
  }
}

// Both syncs go through the folder's metadata lock and a temporary file of their own, so they
// never lose a key another writer (the recording saver, the language keys) set meanwhile.
std::expected<void, std::string> try_sync_metadata_title(database::Pool& pool, std::string_view meeting_id, std::string_view title) {
  auto folder = meeting_folder(pool, meeting_id, nullptr);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return {};
  const auto file = **folder / recording::metadata_file::kMetadataFile;
  // The callback can leave the file alone only by returning an error, so this flag tells a
  // deliberate skip from a real failure.
  bool skip = false;
  auto written = recording::metadata_file::update(**folder, [&](nlohmann::ordered_json& current) -> std::expected<void, std::string> {
    // The file is read inside the callback, not before it, so that the content changed here is
    // what stands under the metadata lock.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      skip = true;
      return std::unexpected(std::string("skip"));
    }
    std::stringstream text;
    text << in.rdbuf();
    auto value = nlohmann::json::parse(text.str(), nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("metadata.json is not valid JSON"));
    // A file without the key is left as it is: this sync renames a meeting but never introduces
    // the name.
    if (!value.is_object() || !value.contains("meeting_name")) {
      skip = true;
      return std::unexpected(std::string("skip"));
    }
    value["meeting_name"] = std::string(title);
    // `current` is emptied and rebuilt from what was just read. Each value goes through text
    // because the two JSON types differ in how they order keys; the top-level keys come out
    // sorted, as the plain type holds them.
    current = nlohmann::ordered_json::object();
    for (auto& [k, v] : value.items()) current[k] = nlohmann::ordered_json::parse(v.dump());
    return {};
  });
  if (!written && !skip) return std::unexpected(written.error());
  return {};
}

void sync_metadata_title(database::Pool& pool, std::string_view meeting_id, std::string_view title) {
  if (auto done = try_sync_metadata_title(pool, meeting_id, title); !done) {
    log::error(kTarget, "Failed to update metadata.json title for {}: {}", meeting_id, done.error());
  }
}

// Other keys are kept. An empty attendee list leaves "calendar_attendees" as it was, and a value
// that is not an object comes back unchanged.
nlohmann::json with_calendar_event(nlohmann::json value, const CalendarEventLink& link) {
  if (!value.is_object()) return value;
  value["calendar_event_id"] = link.id;
  value["calendar_source"] = link.source;
  if (!link.attendees.empty()) value["calendar_attendees"] = link.attendees;
  return value;
}

void sync_metadata_calendar_event(const std::filesystem::path& folder, const CalendarEventLink& link) {
  const auto file = folder / recording::metadata_file::kMetadataFile;
  bool skip = false;
  auto written = recording::metadata_file::update(folder, [&](nlohmann::ordered_json& current) -> std::expected<void, std::string> {
    std::ifstream in(file, std::ios::binary);
    // Starting as discarded sends a file that cannot be opened down the same path as one that does
    // not parse.
    nlohmann::json value = nlohmann::json::value_t::discarded;
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      value = nlohmann::json::parse(text.str(), nullptr, false);
    }
    if (value.is_discarded() || !value.is_object()) {
      // Unreadable, not JSON, or not an object: nothing this sync may set.
      skip = true;
      return std::unexpected(std::string("skip"));
    }
    // Unlike the title sync, this one adds its keys even when the file did not have them before.
    value = with_calendar_event(std::move(value), link);
    current = nlohmann::ordered_json::object();
    for (auto& [k, v] : value.items()) current[k] = nlohmann::ordered_json::parse(v.dump());
    return {};
  });
  if (!written && !skip) log::error(kTarget, "Failed to write the calendar event into {}: {}", file.string(), written.error());
}

}  // namespace brisel_core::meeting_markdown
