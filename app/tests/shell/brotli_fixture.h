// Builds small asset tables in memory for the shell's tests.
#pragma once

#include "shell/asset_table.h"

#include <brotli/encode.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::shell::test_assets {

// One whole brotli stream of `plain`, written the way the build's packer writes them.
inline std::vector<std::uint8_t> brotli(std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                        &size, out.data());
  out.resize(size);
  return out;
}

// A file given by its plain bytes.
inline AssetTable::Entry file(std::string key, std::string_view plain) { return {std::move(key), brotli(plain)}; }

// A file whose stored stream is exactly `stream`, valid or not.
inline AssetTable::Entry raw(std::string key, std::vector<std::uint8_t> stream) {
  return {std::move(key), std::move(stream)};
}

inline std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace app_lib::shell::test_assets
