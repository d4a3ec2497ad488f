// Staging an export: the document rendered in the chosen format and written, under a name made
// from the meeting title, into a fresh sub-folder of the staging folder, which is cleared of
// sub-folders old enough to be stale. Files that sit directly in the staging folder, and anything
// outside it, are never removed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "sharing/export.h"
#include "sync/clock.h"

namespace brisel_core::sharing::export_ {

// Staged sub-folders at least this old go at every export.
inline constexpr std::chrono::seconds kStagedExportAge{600};

// The longest file name Linux accepts, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Renders meeting `meeting_id` as "md", "pdf" or "docx" (exactly; other texts fail with "Unknown
// export format: <format>" once the document is built) and stages it. Answers the staged file,
// then, when `include.recording` is set and the meeting folder holds one, the meeting's audio file
// where it lies. Fails with the document's, the Word writer's, the file system's or, for the
// recording, the database's text.
std::expected<std::vector<std::filesystem::path>, std::string> export_session(database::Pool& pool, const std::filesystem::path& staging,
                                                                             std::string_view meeting_id, std::string_view format,
                                                                             const Include& include,
                                                                             const sync::Clock& clock = *sync::system_clock());

// A file name (without extension) from a meeting title: characters that file systems or shells
// treat specially and control characters become "-", white space then dots are taken off both
// ends, nothing left gives "Brisel session", and at most 120 characters are kept.
std::string safe_file_name(std::string_view title);

// `stem` followed by `suffix`, with `stem` cut on a character boundary so that the whole name
// fits in kMaxFileNameBytes bytes.
std::string fit_file_name(std::string_view stem, std::string_view suffix);

// The last component of a path as written, "." parts and trailing slashes ignored; nothing for an
// empty path, the root, or a path that ends in "..".
std::optional<std::string> final_component(std::string_view path);

// Copies `source` into `folder` as `name`, or, when something is there, as "<stem> 2.<ext>",
// "<stem> 3.<ext>", ... (no dot without an extension). The copy is written under a hidden
// temporary name in `folder`, flushed to the disk, and only then given the first name that is
// free, with the folder flushed after: nothing in `folder` is ever replaced, nothing under those
// names is ever part of a copy, and a copy that fails part-way is removed again. Fails with the
// file system's text.
std::expected<std::filesystem::path, std::string> copy_to_free_name(const std::filesystem::path& folder, const std::filesystem::path& source,
                                                                    const std::string& name);

// Removes the sub-folders of `folder` that were last modified at least `max_age` ago, or in the
// future, or whose time cannot be read. Never fails: what cannot be listed or removed is skipped.
void clear_old_exports(const std::filesystem::path& folder, std::chrono::seconds max_age, sync::WallTime now);

}  // namespace brisel_core::sharing::export_
