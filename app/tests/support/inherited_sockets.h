// Which of this process's sockets a child process would inherit: for servers whose listening
// socket and connections must stay out of the programs the application starts.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace app_lib::test_support {

// The sockets of this process bound to 127.0.0.1:`port`, by inode: the listening socket and the
// connections it took (a client's own end is bound to another port).
inline std::set<ino_t> sockets_bound_to(std::uint16_t port) {
  std::set<ino_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    struct stat st{};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port || ::fstat(fd, &st) != 0) continue;
    found.insert(st.st_ino);
  }
  return found;
}

// The sockets a program started now finds open, by inode.
inline std::set<ino_t> sockets_a_child_inherits() {
  std::set<ino_t> found;
  FILE* child = ::popen("ls -l /proc/self/fd/ 2>/dev/null", "r");
  if (!child) return found;
  char line[512];
  while (std::fgets(line, sizeof line, child)) {
    const std::string text(line);
    const auto at = text.find("socket:[");
    if (at != std::string::npos) found.insert(static_cast<ino_t>(std::stoull(text.substr(at + 8))));
  }
  ::pclose(child);
  return found;
}

}  // namespace app_lib::test_support
