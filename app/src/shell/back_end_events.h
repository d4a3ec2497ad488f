// The events that only the back end sends. A page may emit events of its own through the shell
// (the settings' "model-config-updated", say), and they reach every window and every back-end
// listener; an event of this table it may not, since back-end listeners act on them as facts:
// "transcript-update" adds a line to the running recording's saved transcript, and
// "shell:page-loaded" tells the database set-up that a page is ready for its news.
#pragma once

#include <string>
#include <string_view>

namespace app_lib::shell {

// Whether `name` is an event that only the back end sends.
bool is_back_end_event(std::string_view name);

// The answer to a page that emits one of them.
std::string back_end_event_refusal(std::string_view name);

}  // namespace app_lib::shell
