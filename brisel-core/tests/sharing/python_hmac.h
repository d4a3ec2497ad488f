// The request signature as Python's hmac module computes it: an implementation independent of ours.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "support/scratch_dir.h"

namespace brisel_core::test_support {

// "sha256=" and HMAC-SHA256 keyed with `secret` over "<timestamp>.<body>"; key and message reach
// Python as files of raw bytes.
inline std::string python_signature(const std::string& secret, const std::string& timestamp, const std::string& body) {
  ScratchDir dir;
  const auto key_file = dir.path() / "key";
  const auto message_file = dir.path() / "message";
  std::ofstream(key_file, std::ios::binary) << secret;
  std::ofstream(message_file, std::ios::binary) << timestamp << "." << body;
  const std::string command = "/usr/bin/python3 -c 'import hmac,hashlib,sys; "
                              "print(\"sha256=\" + hmac.new(open(sys.argv[1],\"rb\").read(), open(sys.argv[2],\"rb\").read(), "
                              "hashlib.sha256).hexdigest())' " +
                              key_file.string() + " " + message_file.string();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::array<char, 256> line{};
  std::string out;
  while (fgets(line.data(), line.size(), pipe.get())) out += line.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace brisel_core::test_support
