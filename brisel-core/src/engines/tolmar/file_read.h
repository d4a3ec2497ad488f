// Whole-file reads of the model folder, failing with the file system's error.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engines/tolmar/error.h"

namespace brisel_core::engines::tolmar {

// Copies a file's bytes into one string in binary mode, turning a failed open or read into an
// Error with the path and the errno text.
inline std::expected<std::string, Error> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(Error(std::string("cannot read ") + file.string() + ": " + std::strerror(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file passes: inserting nothing sets the failbit on content, not on in.
  if (in.bad()) return std::unexpected(Error(std::string("cannot read ") + file.string() + ": " + std::strerror(errno)));
  return std::move(content).str();
}

}  // namespace brisel_core::engines::tolmar
