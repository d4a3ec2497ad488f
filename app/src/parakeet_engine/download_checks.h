// The tests a Parakeet model download puts every HTTP answer through before it writes a byte: the
// status line against the request that was sent, and the length headers against the file's exact
// catalogue size. Header values are judged as bytes: anything but tabs and visible ASCII is refused
// rather than decoded some other way. Each check stops at its first failure; nothing is logged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"

namespace app_lib::parakeet_engine::parakeet_engine {

// A parsed "Content-Range": "bytes start-end/total" (Satisfied, `end` inclusive) or "bytes */total".
struct ContentRange {
  enum class Kind { Satisfied, Unsatisfied };
  Kind kind = Kind::Satisfied;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

std::expected<ContentRange, std::string> parse_content_range(std::string_view value);

// The answer's "Content-Length", none when it has no such header.
std::expected<std::optional<std::uint64_t>, std::string> declared_content_length(const brisel_core::http::ResponseHead& answer);

// A 200 whose length, when declared, is `expected_size`.
std::expected<void, std::string> validate_full_response(const brisel_core::http::ResponseHead& answer, std::uint64_t expected_size);

// A 206 carrying exactly the bytes from `expected_start` to the end of a file of `expected_size`.
std::expected<void, std::string> validate_partial_response(const brisel_core::http::ResponseHead& answer, std::uint64_t expected_start,
                                                           std::uint64_t expected_size);

// A 416 saying the file has `expected_size` bytes.
std::expected<void, std::string> validate_unsatisfied_response(const brisel_core::http::ResponseHead& answer,
                                                               std::uint64_t expected_size);

}  // namespace app_lib::parakeet_engine::parakeet_engine
