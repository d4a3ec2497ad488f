// Voice enrolment: once the user names a speaker, that speaker's voice in the meeting becomes a
// voice sample and the speaker's voice print is recomputed, so later meetings recognise them.
#pragma once

#include <expected>
#include <string>

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::voiceprint {

// At least this much of the speaker's speech, in seconds, is needed.
inline constexpr double kMinEnrollSeconds = 1.5;

// Activates the sample the separation stored for the speaker and meeting, or else embeds the
// speaker's lines from the meeting's audio and stores that as the sample. The user's own speaker,
// the remember-voices switch off and too little speech are skips, and succeed. Blocks (decoding
// and embedding); the rename command runs it on the blocking pool and only logs the outcome.
std::expected<void, std::string> enroll_speaker(shell::AppHandle& app, std::string meeting_id, std::string speaker_id);

}  // namespace app_lib::audio::voiceprint
