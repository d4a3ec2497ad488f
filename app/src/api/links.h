// Reaching outside the application: opening web and mail addresses with the desktop's handler,
// and the two probes of the legacy local backend.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ipc/command_table.h"

namespace app_lib::api::links {

// Whether `url` may go to the desktop's opener: an http:, https: or mailto: address (scheme in any
// letter case) without control characters. Other schemes (file:, desktop entries, custom
// handlers) can start programs, so pages never get to hand them over.
bool allowed_url(std::string_view url);

// Opens `url` with the desktop's handler for its scheme, through GIO, which says at once when no
// program handles it or the one it names cannot start; "Failed to open URL: {cause}" then, and
// when the address is refused.
std::expected<void, std::string> open_external_url(std::string url);

// A program open_external_url runs instead, with the address as its one argument, and waits for:
// an exit status other than 0 is a failure. Tests put a recorder here; none: the desktop's
// handler again.
void set_url_opener_program(std::optional<std::string> program);

// The legacy backend's base address; tests point it at a server of their own.
std::string get_server_address();
void set_server_address(std::string base);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::api::links
