// Reading a transcript file (SRT, WebVTT or plain text) into timed lines with optional speaker
// names. The reader is lenient: what it cannot place becomes untimed text, and it fails only when
// the file holds no text at all.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::importing::transcript {

struct ParsedLine {
  double start = 0.0;  // seconds from the beginning of the transcript
  double end = 0.0;    // never before start
  std::optional<std::string> speaker;
  std::string text;  // never empty
};

struct ParsedTranscript {
  std::vector<ParsedLine> lines;  // in file order
  bool timed = false;             // the times come from the file; false when they were estimated

  // The latest end of all lines; 0 when there are none.
  double duration_seconds() const;
};

// Reads the bytes of a whole file: UTF-8, or UTF-16 with a byte-order mark. Fails only with "The
// transcript file has no text in it".
std::expected<ParsedTranscript, std::string> parse_transcript(std::string_view bytes);

// Whether `extension` (without the dot) names a transcript file: "srt", "vtt" or "txt" in any case.
bool is_transcript_extension(std::string_view extension);

}  // namespace brisel_core::importing::transcript
