// A speaker identity of `speakers`, shared across meetings, and the rule that keeps names unique.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/connection.h"

namespace brisel_core::database::models {

// The fixed speaker that stands for the user.
inline constexpr std::string_view kMeSpeakerId = "speaker-me";

struct Speaker {
  std::string id;
  std::string display_name;
  std::optional<Bytes> voiceprint;  // the stored blob unchanged: little-endian 32-bit floats
  std::optional<std::string> embedding_model;
  DateTimeUtc created_at{};
  DateTimeUtc updated_at{};

  // Reads the fields by column name.
  static DbResult<Speaker> from_row(const Row& row);
};

// The first speaker of `speakers`, other than `named_id` and the user's own speaker, whose
// display name (white space trimmed) equals `new_name` with ASCII letters folded; nullptr when
// none. `new_name` itself is compared as given.
const Speaker* speaker_with_name(std::span<const Speaker> speakers, std::string_view named_id, std::string_view new_name);

}  // namespace brisel_core::database::models
