/*
 * Looks up compressed files by key and unpacks them on request. Both ways of building a table,
 * from entries in memory or from the embedded data, end in the same form: a map from key to a
 * slice of one contiguous run of brotli streams. get finds the slice, stream_of picks the run it
 * belongs to, and decompress turns it into a new buffer. Script hashes are kept beside the files
 * and joined per page.
 */
#include "shell/asset_table.h"

#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace app_lib::shell {
namespace {

// Decompression goes through fixed buffers of this size, so one request never holds more than the
// result and two small buffers.
constexpr std::size_t kBufferSize = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The plain bytes of one whole brotli stream, or nothing when the stream is corrupt, truncated, or
// followed by stray bytes.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
  // Owned by a smart pointer so that each early return below frees the decoder.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> plain;
  plain.reserve(stream.size());
  std::array<std::uint8_t, kBufferSize> input;
  std::array<std::uint8_t, kBufferSize> output;
  std::size_t consumed = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input.data();

  for (;;) {
    // Refills only once the decoder has used up the last piece: a stream of 10,000 bytes arrives
    // as 4096, 4096 and 1808.
    if (available_in == 0 && consumed < stream.size()) {
      available_in = std::min(kBufferSize, stream.size() - consumed);
      std::copy_n(stream.begin() + consumed, available_in, input.begin());
      consumed += available_in;
      next_in = input.data();
    }
    std::size_t available_out = output.size();
    std::uint8_t* next_out = output.data();
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Done before looking at the result, because the final bytes can come with the success itself.
    plain.insert(plain.end(), output.data(), next_out);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0 || consumed != stream.size()) return std::nullopt;
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more and there is none: a truncated stream. Without this test the loop
        // would never end.
        if (consumed == stream.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The output buffer is full; the next round empties it again and keeps the unread input.
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

AssetTable::AssetTable(std::vector<Entry> files, std::vector<std::string> script_file_hashes,
                       std::map<std::string, std::vector<std::string>> inline_script_hashes)
    : script_file_hashes_(std::move(script_file_hashes)),
      inline_script_hashes_(inline_script_hashes.begin(), inline_script_hashes.end()) {
  for (Entry& entry : files) {
    // The offset is taken before the bytes are appended: streams of 100 and 50 bytes get slices
    // {0, 100} and {100, 50}. For a repeated key the last entry wins, and the earlier bytes stay
    // in owned_ unused.
    files_.insert_or_assign(std::move(entry.key), Slice{owned_.size(), entry.stream.size()});
    owned_.insert(owned_.end(), entry.stream.begin(), entry.stream.end());
  }
}

const AssetTable& AssetTable::embedded() {
  static const AssetTable table = [] {
    AssetTable t;
    // owned_ stays empty in this table, which is how stream_of knows to read the static data.
    t.external_ = embedded_assets::blob();
    for (const auto& file : embedded_assets::files()) {
      t.files_.emplace(std::string(file.key), Slice{file.offset, file.length});
    }
    for (std::string_view hash : embedded_assets::script_file_hashes()) t.script_file_hashes_.emplace_back(hash);
    for (const auto& page : embedded_assets::pages()) {
      t.inline_script_hashes_.emplace(std::string(page.page),
                                      std::vector<std::string>(page.hashes.begin(), page.hashes.end()));
    }
    return t;
  }();
  return table;
}

std::span<const std::uint8_t> AssetTable::stream_of(const Slice& slice) const {
  // Chosen on each access rather than stored, so copies and moves of a table never dangle.
  std::span<const std::uint8_t> streams = owned_.empty() ? external_ : std::span<const std::uint8_t>(owned_);
  return streams.subspan(slice.offset, slice.length);
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return decompress(stream_of(it->second));
}

std::vector<std::string> AssetTable::scriptHashesFor(std::string_view page_key) const {
  std::vector<std::string> hashes;
  // An unknown page is no error: it gets the script file hashes alone.
  if (auto it = inline_script_hashes_.find(page_key); it != inline_script_hashes_.end()) hashes = it->second;
  hashes.insert(hashes.end(), script_file_hashes_.begin(), script_file_hashes_.end());
  return hashes;
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> keys;
  keys.reserve(files_.size());
  for (const auto& entry : files_) keys.push_back(entry.first);
  return keys;
}

}  // namespace app_lib::shell
