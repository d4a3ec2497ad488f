// Hands each page request to its command: synchronous commands run at once on the calling (main)
// thread, asynchronous ones as tasks that answer later.
#pragma once

#include "ipc/command.h"
#include "ipc/command_table.h"

namespace app_lib::ipc {

// True when the name is a command: it has answered, or its task has started and will answer.
// False for any other name: the request and the responder are dropped unanswered, and the caller
// answers "Command {name} not found".
bool dispatch_command(const CommandTable& table, shell::AppHandle& app, Request request, Responder responder);

// The text a page receives for a name that is not a command.
std::string not_found_text(std::string_view name);

}  // namespace app_lib::ipc
