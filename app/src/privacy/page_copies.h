// The pages' own copies of a meeting's words, in the web view's storage that only the pages can
// reach: the recovery copy of every recording's lines (kept after a good save for a day, and until
// the next start after a failed one) and small values kept per meeting (a declined speaker guess,
// the to-dos done, the summary language). A removal asks the pages through the event
// "page-copies-request" and waits, within kAnswerBound, for their answer; without a page that
// keeps copies (none has said so) it asks nothing.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_table.h"
#include "shell/app_handle.h"

namespace app_lib::privacy::page_copies {

inline constexpr std::chrono::seconds kAnswerBound{20};

// The erasure's refusal while a recording's copy could not be saved: the run could not see it.
inline constexpr std::string_view kUnsavedCopy =
    "A recording is waiting to be saved, and the removal would miss it. Save it again or discard it on the Privacy page, then remove the person.";

// Before an erasure: the pages save every copy of a recording that is not saved yet, as the next
// start would, so that the run sees its meeting. Fails with kUnsavedCopy when one could not be
// saved.
std::expected<void, std::string> save_unsaved(shell::AppHandle& app);

// After a removal: the pages drop the copies and per-meeting values of the meetings acted on (by
// id, and copies by the meeting folders they name), and every one that names the person; after
// delete-everything, every copy and the values of every meeting deleted.
struct Forget {
  std::vector<std::string> meeting_ids;
  std::vector<std::string> folders;
  std::optional<std::string> name;  // the person's name as typed; none for a delete
  bool everything = false;
};
void forget(shell::AppHandle& app, Forget what);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::privacy::page_copies
