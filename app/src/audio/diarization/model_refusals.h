// The speaker models this installation has refused, by their digest, kept beside them in
// ".speaker-refusals.json" across starts: a file refused once as one of the two models (by its trial, by the separation's
// child finding it break its contract, or by ending that child itself) is never used again, from
// whatever path or host it comes. A host whose fetch brought a refused file again is fetched
// from no more for that model until the user starts a separation themselves; a file of another
// digest is tried as any new file is.
//
// What must stay true: the record is written before the refused file is removed, through a
// temporary file renamed into place, so that a crash between the two leaves the file refused.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engines/speaker_work.h"

namespace app_lib::audio::diarization {

class ModelFile;

inline constexpr const char* kRefusalsFile = ".speaker-refusals.json";

using brisel_core::engines::speaker_work::Model;

// Why the file with this digest was refused as `model`, when it was (the same bytes in the other
// model's place are another matter).
std::optional<std::string> refusal_of(const std::filesystem::path& folder, Model model, std::string_view sha256);

// Records the file's digest as refused for `why`, then removes the file from its path (unless
// another file was put there since). The caller holds the model's fetch lock.
void refuse(const std::filesystem::path& folder, Model model, const ModelFile& file, const std::string& why);

// Whether automatic fetches of `model` from `host` have stopped (a fetch from it brought a refused
// file), and stopping or allowing them again.
bool host_stopped(const std::filesystem::path& folder, Model model, std::string_view host);
void stop_host(const std::filesystem::path& folder, Model model, std::string_view host);
void allow_hosts(const std::filesystem::path& folder);

}  // namespace app_lib::audio::diarization
