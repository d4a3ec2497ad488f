// The process's limit on open files. Desktops start programs with a soft limit of 1,024 and a much
// higher hard one; a recorder that holds audio files, a database, the web view's pipes and every
// local connection can reach the soft one, after which nothing opens any more. The program takes
// the hard limit at start, as it may without privileges.
#pragma once

#include <expected>
#include <string>

namespace app_lib::platform {

struct OpenFilesLimit {
  unsigned long long before;
  unsigned long long now;
};

// Raises the soft limit on open files to the hard one; the limits before and after, or why the
// system refused.
std::expected<OpenFilesLimit, std::string> raise_open_files_limit();

}  // namespace app_lib::platform
