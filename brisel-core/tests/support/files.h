// Whole files for tests: what a test puts on disk for the code to find, and what the code left
// there, read back. Bytes go in and out unchanged (no newline translation).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brisel_core::test_support {

// The file's bytes; empty when it is missing or cannot be read (a test compares them).
std::string read_file(const std::filesystem::path& file);
// Replaces the file with `bytes`, making its folders first. Throws when it cannot, so a test
// never goes on over a file it believes is there.
void write_file(const std::filesystem::path& file, std::string_view bytes);
// Adds `bytes` at the file's end, making it (and its folders) when it is not there. Throws when
// it cannot.
void append_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace brisel_core::test_support
