// meeting.md, the human-readable mirror of a meeting in its folder (title, date, id, the written
// summary, the timed transcript), rebuilt whole from the database whenever something it shows may
// have changed; and the two facts of the folder's metadata.json kept in step with the database:
// the meeting name and the linked calendar event. Nothing reads meeting.md back. No operation here
// fails towards its caller: failures are logged and the caller carries on.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/models/transcript.h"
#include "database/pool.h"

namespace brisel_core::meeting_markdown {

// A meeting's link to a calendar event.
struct CalendarEventLink {
  std::string id;
  std::string source;  // "apple", "google" or "microsoft"
  std::vector<std::string> attendees;
};

// Rebuilds meeting.md; logs "Failed to regenerate meeting.md for <id>: <error>" on failure.
void regenerate_meeting_markdown(database::Pool& pool, std::string_view meeting_id);
// The rebuild; a missing meeting or folder is success without a write.
std::expected<void, std::string> try_regenerate(database::Pool& pool, std::string_view meeting_id);

// The file's text (pure).
std::string render_markdown(std::string_view title, std::string_view date, std::string_view meeting_id,
                            const std::vector<database::models::Transcript>& lines, const std::optional<std::string>& summary);
// The summary a stored result shows: "markdown", else the editor's block document, else a section
// document's sections; none when nothing yields text.
std::optional<std::string> extract_summary_markdown(std::string_view result);
std::optional<std::string> blocknote_blocks_to_text(const nlohmann::json& blocks);
void collect_block_text(const nlohmann::json& block, std::vector<std::string>& entries);

// Writes meeting.md through ".meeting.md.<uuid>.tmp" and one rename.
std::expected<void, std::string> write_markdown_file(const std::filesystem::path& folder, std::string_view text);

// Sets "meeting_name" in metadata.json when the file already has that key; logs its failure.
void sync_metadata_title(database::Pool& pool, std::string_view meeting_id, std::string_view title);
std::expected<void, std::string> try_sync_metadata_title(database::Pool& pool, std::string_view meeting_id, std::string_view title);
// Sets the calendar keys in metadata.json; logs its failure.
void sync_metadata_calendar_event(const std::filesystem::path& folder, const CalendarEventLink& link);
nlohmann::json with_calendar_event(nlohmann::json value, const CalendarEventLink& link);

}  // namespace brisel_core::meeting_markdown
