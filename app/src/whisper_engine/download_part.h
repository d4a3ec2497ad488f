// A model download's partial file ("ggml-<name>.bin.part") and its record ("<part>.json"): what the
// host said of the file the bytes belong to, kept so that a later attempt continues only that same
// file (a Range request tied to it by If-Range) and can check the whole once it is there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "http/http_client.h"
#include "sync/cancel_token.h"

namespace app_lib::whisper_engine::whisper_engine {

struct PartRecord {
  std::uint64_t total = 0;  // the whole file's size as the host gave it; 0: not given
  std::string sha256{};     // the digest the host stated for the file (lower-case hex); empty: none
  std::string validator{};  // the answer's strong ETag, else its Last-Modified: sent as If-Range
  bool operator==(const PartRecord&) const = default;
};

// The record beside `part`.
std::filesystem::path part_record_file(const std::filesystem::path& part);

// The record of `part`, or none when it has none (or one that cannot be read).
std::optional<PartRecord> read_part_record(const std::filesystem::path& part);

// Replaces the record of `part` (written aside and renamed into place). The error is the system's reason.
std::expected<void, std::string> write_part_record(const std::filesystem::path& part, const PartRecord& record);

// Removes `part` and its record; what cannot be removed is logged.
void remove_part(const std::filesystem::path& part);

// The SHA-256 the model hub states for the file it points to: its linked ETag (X-Linked-Etag) when
// that is 64 hexadecimal digits, in lower case; empty when it states none.
std::string stated_sha256(const brisel_core::http::ResponseHead& head);

// What the next Range request is tied to by If-Range: the strong ETag, else the Last-Modified date.
std::string validator_of(const brisel_core::http::ResponseHead& head);

// The SHA-256 of the file's bytes in lower-case hex; none when `cancel` ends the reading. The error
// is the system's reason.
std::expected<std::optional<std::string>, std::string> file_sha256(const std::filesystem::path& file,
                                                                   const brisel_core::sync::CancelToken& cancel);

}  // namespace app_lib::whisper_engine::whisper_engine
