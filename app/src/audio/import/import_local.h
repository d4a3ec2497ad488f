// An imported recording transcribed on this device: decoded, converted to 16 kHz mono, searched
// for speech and run through the chosen engine segment by segment, with "import-progress" on the
// way and "import-warning" when it holds no speech.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/common.h"
#include "audio/codec/decoder.h"
#include "shell/app_handle.h"

namespace app_lib::audio::import {

// Emits "import-progress" {"stage", "progress_percentage", "message"}; a failed emission is ignored.
void emit_progress(shell::AppHandle& app, std::string_view stage, std::uint32_t percentage, std::string_view message);

// The payload of "import-warning".
struct ImportWarning {
  std::string warning;
  std::optional<std::string> details;
};
void emit_warning(shell::AppHandle& app, const ImportWarning& warning);

// The copied recording decoded for recognition, reporting stage "decoding" from 15 %: 16 kHz mono,
// converted as it decodes, so that it never holds the file at its own rate. An escaped exception
// fails with "Decode task join error: {}".
std::expected<decoder::WhisperAudio, std::string> decode_for_recognition(shell::AppHandle& app, const std::filesystem::path& audio_path);

struct LocalTranscription {
  std::vector<common::RecognisedPiece> lines;
  common::ConfidenceTable confidences;
  double duration_seconds = 0.0;  // of the decoded file
};

// Transcribes the copied recording `audio_path` of the new meeting folder `meeting_folder` with
// the engine of `kind`. A cancel seen at a checkpoint removes the meeting folder and fails with
// "Import cancelled"; a cancel during the speech search fails with "VAD processing failed: {}"
// and leaves the folder. With no speech at all no engine is touched and the result has no lines.
std::expected<LocalTranscription, std::string> transcribe_locally(const std::optional<std::string>& language,
                                                                  const std::optional<std::string>& model, shell::AppHandle& app,
                                                                  const std::filesystem::path& audio_path,
                                                                  const std::filesystem::path& meeting_folder, common::BatchEngine kind);

}  // namespace app_lib::audio::import
