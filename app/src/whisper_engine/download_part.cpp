/*
 * Stores and reloads the JSON record that ties a partial model file to the host's answer, and
 * computes the digest that checks the finished file. The values stated_sha256 and validator_of
 * take from a response head are what write_part_record keeps for the next attempt. Stated and
 * reloaded digests both pass through sha256_in, so they can be compared as plain strings. A record
 * that is absent or unreadable counts as none, and a single unusable field falls back to its empty
 * value.
 */
#include "whisper_engine/download_part.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/random.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "text/json_read.h"
#include "text/unicode.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine::whisper_engine {
namespace fs = std::filesystem;
namespace {

// The largest record read: anything longer is not one of ours.
constexpr std::uintmax_t kMaxRecordBytes = 64 * 1024;

// An ETag's value without its quotes and weakness mark, when it is 64 hexadecimal digits.
std::string sha256_in(std::string_view tag) {
  // The mark goes first because it stands outside the quotes: a weak tag of 68 characters becomes
  // 66, then 64 without its quotes.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  const bool hex = tag.size() == 64 && std::all_of(tag.begin(), tag.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return hex ? brisel_core::text::ascii_lower(tag) : std::string();
}

}  // namespace

// Appended rather than set with replace_extension, which would drop ".part": "x.bin.part" gives
// "x.bin.part.json".
fs::path part_record_file(const fs::path& part) { return fs::path(part.string() + ".json"); }

std::optional<PartRecord> read_part_record(const fs::path& part) {
  const fs::path file = part_record_file(part);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // Checked before the buffer is allocated, so the file's size cannot dictate a huge allocation.
  if (ec || size > kMaxRecordBytes) return std::nullopt;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (std::fread(text.data(), 1, text.size(), in.get()) != text.size()) return std::nullopt;
  auto parsed = brisel_core::text::json_read::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PartRecord record;
  const auto& json = *parsed;
  // A negative, fractional or non-numeric total leaves 0, which means not given.
  if (auto it = json.find("total"); it != json.end() && it->is_number_unsigned()) record.total = it->get<std::uint64_t>();
  if (auto it = json.find("sha256"); it != json.end() && it->is_string()) record.sha256 = sha256_in(it->get<std::string>());
  if (auto it = json.find("validator"); it != json.end() && it->is_string()) record.validator = it->get<std::string>();
  // A validator is sent back as a header: one that could not be is dropped.
  if (brisel_core::text::has_control_character(record.validator)) record.validator.clear();
  return record;
}

std::expected<void, std::string> write_part_record(const fs::path& part, const PartRecord& record) {
  const fs::path file = part_record_file(part);
  // The validator is raw header text, and dump() throws on invalid UTF-8 by default.
  const nlohmann::json json{{"total", record.total}, {"sha256", record.sha256}, {"validator", brisel_core::text::replace_invalid_utf8(record.validator)}};
  return brisel_core::recording::atomic_file::write_via(file, brisel_core::recording::atomic_file::unique_temporary_for(file), json.dump());
}

void remove_part(const fs::path& part) {
  for (const fs::path& file : {part, part_record_file(part)}) {
    std::error_code ec;
    // Removing an absent file sets no error, so nothing is logged for it; a failure on the part
    // still lets its record be tried.
    if (fs::remove(file, ec); ec) brisel_core::log::warn(kTarget, "Failed to remove {}: {}", file.string(), ec.message());
  }
}

std::string stated_sha256(const brisel_core::http::ResponseHead& head) {
  // Only the hub's own statement counts: a storage host's ETag is its own token, which may look
  // like a digest without being the file's.
  auto linked = head.header("x-linked-etag");
  return linked ? sha256_in(*linked) : std::string();
}

std::string validator_of(const brisel_core::http::ResponseHead& head) {
  // If-Range needs a strong validator, so a weak tag gives way to the date. The tag keeps its
  // quotes because it is sent back as received; with neither header the result is empty.
  if (auto tag = head.header("etag"); tag && !tag->empty() && !tag->starts_with("W/")) return *tag;
  return head.header("last-modified").value_or(std::string());
}

std::expected<std::optional<std::string>, std::string> file_sha256(const fs::path& file, const brisel_core::sync::CancelToken& cancel) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  brisel_core::crypto::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;) {
    // Looked at once per block of 1 MiB, so a cancellation waits for one block at most.
    if (cancel.is_cancelled()) return std::optional<std::string>();
    digest.update(std::string_view(buffer.data(), n));
  }
  // fread returns 0 at the end and on an error alike; without this test a broken read would yield
  // the digest of only the first bytes.
  if (std::ferror(in.get())) return std::unexpected(std::string(std::strerror(errno)));
  return std::optional<std::string>(digest.hex_digest());
}

}  // namespace app_lib::whisper_engine::whisper_engine
