/*
 * Holds the table of known Whisper models and judges the file of each one on disk. file_status
 * compares a file's size with the minimum derived from its table entry, then has
 * validate_model_file look at the header, and answers with a ModelStatus. ModelInfo::of joins such
 * a status with the entry's texts and path, and the to_json functions give both the shape the
 * pages receive. The table is constant and nothing here caches a status, so each call looks at the
 * disk again.
 */
#include "whisper_engine/catalogue.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

#include "log/log.h"
#include "text/unicode.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine::whisper_engine {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// The sizes are in mebibytes and also set the smallest file accepted, so changing one moves that
// limit. The count in the type must follow the rows: with too few rows the rest would be blank
// entries, with too many it does not compile.
constexpr std::array<CatalogueEntry, 12> kCatalogue = {{
    {"tiny", "ggml-tiny.bin", 74, "Decent", "Very Fast", "Fastest processing, good for real-time use"},
    {"base", "ggml-base.bin", 142, "Good", "Fast", "Good balance of speed and accuracy"},
    {"small", "ggml-small.bin", 466, "Good", "Medium", "Better accuracy, moderate speed"},
    {"medium", "ggml-medium.bin", 1463, "High", "Slow", "High accuracy for professional use"},
    {"large-v3-turbo", "ggml-large-v3-turbo.bin", 1549, "High", "Medium", "Best accuracy with improved speed"},
    {"large-v3", "ggml-large-v3.bin", 2951, "High", "Slow", "Most Accurate, latest large model"},
    {"tiny-q5_1", "ggml-tiny-q5_1.bin", 31, "Decent", "Very Fast", "Quantized tiny model, ~50% faster processing"},
    {"base-q5_1", "ggml-base-q5_1.bin", 57, "Good", "Fast", "Quantized base model, good speed/accuracy balance"},
    {"small-q5_1", "ggml-small-q5_1.bin", 181, "Good", "Fast", "Quantized small model, faster than f16 version"},
    {"medium-q5_0", "ggml-medium-q5_0.bin", 514, "High", "Medium", "Quantized medium model, professional quality"},
    {"large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin", 547, "High", "Medium", "Quantized large model, best balance"},
    {"large-v3-q5_0", "ggml-large-v3-q5_0.bin", 1031, "High", "Slow", "Quantized large model, high accuracy"},
}};

// The debug form of a text: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Steps by whole characters, not bytes, so a multi-byte character is copied through as it
  // stands.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = brisel_core::text::decode_at(text, i, &len);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace

// The view points into the constant table and stays valid for the whole run, as do the entries
// found by name below.
std::span<const CatalogueEntry> catalogue() { return kCatalogue; }

const CatalogueEntry* find_catalogue_entry(std::string_view name) {
  // The match is exact and case-sensitive: "Tiny" finds nothing.
  for (const auto& entry : kCatalogue) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::uint64_t minimum_size_bytes(const CatalogueEntry& entry) {
  // Rounds down to whole mebibytes before turning them into bytes. For "tiny", 0.9 * 74 = 66.6
  // becomes 66, which is 69206016 bytes.
  const auto min_mib = static_cast<std::uint64_t>(std::floor(0.9 * static_cast<double>(entry.size_mb)));
  return min_mib * kMiB;
}

std::string ModelStatus::debug() const {
  switch (kind) {
    case Kind::Available: return "Available";
    case Kind::Missing: return "Missing";
    case Kind::Downloading: return "Downloading { progress: " + std::to_string(progress) + " }";
    case Kind::Error: return "Error(" + debug_quoted(message) + ")";
    case Kind::Corrupted:
      return "Corrupted { file_size: " + std::to_string(file_size) + ", expected_min_size: " + std::to_string(expected_min_size) + " }";
  }
  // Reached only if `kind` holds a value outside the enum, as every named kind returns above.
  return "Missing";
}

// The doubled braces make an object with one key; with single braces {"Error", text} would become
// an array of two strings. The error message is cleaned to valid UTF-8 because dumping the JSON
// would otherwise throw.
void to_json(nlohmann::json& out, const ModelStatus& status) {
  switch (status.kind) {
    case ModelStatus::Kind::Available: out = "Available"; return;
    case ModelStatus::Kind::Missing: out = "Missing"; return;
    case ModelStatus::Kind::Downloading: out = {{"Downloading", {{"progress", status.progress}}}}; return;
    case ModelStatus::Kind::Error: out = {{"Error", brisel_core::text::replace_invalid_utf8(status.message)}}; return;
    case ModelStatus::Kind::Corrupted:
      out = {{"Corrupted", {{"file_size", status.file_size}, {"expected_min_size", status.expected_min_size}}}};
      return;
  }
}

ModelInfo ModelInfo::of(const CatalogueEntry& entry, const fs::path& models_dir, ModelStatus status) {
  // Only joins the path and copies the texts; the disk is not touched, and the status is taken as
  // the caller gives it.
  return ModelInfo{.name = std::string(entry.name),
                   .path = models_dir / entry.file,
                   .size_mb = entry.size_mb,
                   .accuracy = std::string(entry.accuracy),
                   .speed = std::string(entry.speed),
                   .status = std::move(status),
                   .description = std::string(entry.description)};
}

void to_json(nlohmann::json& out, const ModelInfo& info) {
  // The path may hold bytes that are not UTF-8, so the pages get a repaired text while `info.path`
  // keeps the real one. The status is converted by the ModelStatus overload above.
  out = nlohmann::json{{"name", info.name},
                       {"path", brisel_core::text::replace_invalid_utf8(info.path.string())},
                       {"size_mb", info.size_mb},
                       {"accuracy", info.accuracy},
                       {"speed", info.speed},
                       {"status", info.status},
                       {"description", info.description}};
}

std::expected<void, std::string> validate_model_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Failed to open model file: " + std::string(std::strerror(errno)));
  std::array<char, 8> header{};
  in.read(header.data(), header.size());
  // Eight bytes must be there although four are compared, so a file of five bytes fails here even
  // with a good magic. Running out of file sets no bad bit, which is how a short file is told
  // apart from a read error that has an errno.
  if (in.gcount() != static_cast<std::streamsize>(header.size())) {
    return std::unexpected(std::string("Failed to read model file header: ") +
                           (in.bad() ? std::strerror(errno) : "failed to fill whole buffer"));
  }
  const std::string_view magic(header.data(), 4);
  for (std::string_view known : {"lmgg", "ggml", "fmgg", "ggmf", "GGUF", "FUGG"}) {
    if (magic == known) return {};
  }
  // The four bytes can be anything, so they are made valid UTF-8 and escaped before they enter the
  // message.
  return std::unexpected("Invalid model file: missing GGML/GGUF magic number. Found: " +
                         debug_quoted(brisel_core::text::replace_invalid_utf8(magic)));
}

ModelStatus file_status(const CatalogueEntry& entry, const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A path that cannot be examined is treated like one that is absent.
  if (ec || !fs::exists(status)) return ModelStatus::missing();
  // A directory or other non-regular file counts as size 0 and so ends up Missing. On failure
  // file_size returns a huge number, so `ec` must be checked before the size is used.
  const std::uint64_t size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
  if (ec) return ModelStatus::missing();
  const std::uint64_t size_mib = size / kMiB;
  const std::uint64_t min_bytes = minimum_size_bytes(entry);
  // For "tiny-q5_1" the minimum is 27 MiB: a file of 1.5 MiB is Corrupted, one of 500 KiB is
  // Missing, and one of 27 MiB goes on to the header check. The smallest minimum in the table is
  // that 27, so the 2 MiB floor would decide only for a much smaller model.
  if (size < 2 * kMiB || size_mib < min_bytes / kMiB) {
    if (size_mib == 0) return ModelStatus::missing();
    brisel_core::log::warn(kTarget, "Model file {} exists but is corrupted ({} MB, expected ~{} MB)", entry.file, size_mib,
                           entry.size_mb);
    return ModelStatus::corrupted(size, min_bytes);
  }
  // Runs after the size check, so a file that is too small is not opened. A file that cannot be
  // opened is Corrupted as well, and its reported size is then at or above the expected minimum.
  if (!validate_model_file(path)) {
    brisel_core::log::warn(kTarget, "Model file {} has correct size but appears corrupted (failed validation)", entry.file);
    return ModelStatus::corrupted(size, min_bytes);
  }
  return ModelStatus::available();
}

}  // namespace app_lib::whisper_engine::whisper_engine
