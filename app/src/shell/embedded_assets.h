// The page files compiled into the program, as the build's packer (tools/pack-assets) writes them:
// one blob of brotli streams and an index into it. Read it through AssetTable, not directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace app_lib::shell::embedded_assets {

// One file: its key ("/index.html") and where its stream lies in the blob.
struct FileRecord {
  std::string_view key;
  std::size_t offset;
  std::size_t length;
};

// The hash sources of one HTML page's inline scripts, in document order.
struct PageRecord {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The concatenated streams, in static storage.
std::span<const std::uint8_t> blob();
// Every file, sorted by key.
std::span<const FileRecord> files();
// One hash source per script file, over its plain bytes.
std::span<const std::string_view> script_file_hashes();
// One record per HTML page.
std::span<const PageRecord> pages();

}  // namespace app_lib::shell::embedded_assets
