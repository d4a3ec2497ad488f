// The page files (pages, scripts, styles, fonts, images) compiled into the program, kept compressed
// and decompressed on each request, with the script hashes the pages' security policy must allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::shell {

class AssetTable {
 public:
  // One file of a table built in memory: its key ("/index.html") and its whole brotli stream.
  struct Entry {
    std::string key;
    std::vector<std::uint8_t> stream;
  };

  // A table over `files`; the hash sources are "'sha256-...'" texts, the page hashes keyed by page key.
  AssetTable(std::vector<Entry> files, std::vector<std::string> script_file_hashes,
             std::map<std::string, std::vector<std::string>> inline_script_hashes);

  // The table compiled into the program; built on first use, lives until exit.
  static const AssetTable& embedded();

  // The plain bytes of the file with exactly this key, decompressed afresh into a buffer the caller
  // owns; nothing when there is no such key or its stream does not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // The sources a page's script-src must allow: the page's inline-script hashes (none when `page_key`
  // is not a page), then every script file's hash.
  std::vector<std::string> scriptHashesFor(std::string_view page_key) const;

  // Every key of the table, sorted.
  std::vector<std::string> keys() const;

 private:
  struct Slice {
    std::size_t offset;
    std::size_t length;
  };

  AssetTable() = default;
  std::span<const std::uint8_t> stream_of(const Slice& slice) const;

  // The streams live either here (a table built in memory) or in static storage (the embedded one).
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> external_;
  std::map<std::string, Slice, std::less<>> files_;
  std::vector<std::string> script_file_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> inline_script_hashes_;
};

}  // namespace app_lib::shell
