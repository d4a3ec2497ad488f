// Reaching outside the application: opening web and mail addresses with the desktop's handler,
// and the two probes of the legacy local backend.
#pragma once

#include <expected>
#include <string>

#include "ipc/command_table.h"

namespace app_lib::api::links {

// Whether `url` may go to the desktop's opener: an http:, https: or mailto: address (scheme in any
// letter case) without control characters. Other schemes (file:, desktop entries, custom
// handlers) can start programs, so pages never get to hand them over.
bool allowed_url(std::string_view url);

// Opens `url` with the desktop's opener and waits for the opener to finish (its exit status is
// not examined); "Failed to open URL: {cause}" when it cannot be started or the address is refused.
std::expected<void, std::string> open_external_url(std::string url);

// The program open_external_url runs with the address as its one argument: "xdg-open" unless
// replaced; tests put a recorder here.
void set_url_opener_program(std::string program);

// The legacy backend's base address; tests point it at a server of their own.
std::string get_server_address();
void set_server_address(std::string base);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::api::links
