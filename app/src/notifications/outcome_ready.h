// The follow-up of every freshly written outcome: retention, the automatic send to the
// destination tagged like the meeting (told to the pages by "send-complete"), and, while the
// application is in the background, the meeting's one-time outcome-ready notification.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "shell/app_handle.h"

namespace app_lib::notifications::outcome_ready {

// Runs the whole follow-up for one meeting and returns when it is done; every failure is logged.
void handle_outcome_written(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::string meeting_id);

// Distinct uncertain words of the meeting's lines, trimmed and lower-cased; 0 when unreadable.
std::uint64_t count_unsure_names(brisel_core::database::Pool& pool, std::string_view meeting_id);

// "zero" to "twelve", then digits.
std::string spell_count(std::uint64_t n);

// "Two decisions, one to-do, three names I was unsure about."; empty when all are 0.
std::string counts_line(std::uint64_t decisions, std::uint64_t todos, std::uint64_t unsure);

struct SuggestedDestination {
  std::string id;
  std::string name;
};

struct OutcomeCopy {
  std::string title;
  std::string body;
  std::string action_type_id;
};

// The notification's texts: "<meeting title> is written up"; the counts, then "Sent to <name>."
// when it was sent, else "Open it to read it." when there is nothing to say; the action type
// "outcome-ready-open", or "outcome-ready-send:<id>" when it was not sent and a destination is
// suggested.
OutcomeCopy compose_copy(std::string_view meeting_title, std::uint64_t decisions, std::uint64_t todos, std::uint64_t unsure,
                         const std::optional<std::string>& sent_to, const std::optional<SuggestedDestination>& suggestion);

}  // namespace app_lib::notifications::outcome_ready
