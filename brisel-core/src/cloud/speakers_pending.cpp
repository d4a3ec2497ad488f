// Stand-in until the speakers subsystem matches cloud speakers: keeps the lines with a speaker and
// stores nothing.
#include "cloud/speakers.h"

namespace brisel_core::cloud::speakers {

std::vector<SpeakerLine> speaker_lines(const std::vector<ResultLine>& lines) {
  std::vector<SpeakerLine> out;
  for (const auto& line : lines) {
    if (line.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    std::optional<std::string> speaker;
    if (line.speaker && line.speaker->find_first_not_of(" \t\r\n") != std::string::npos) speaker = line.speaker;
    out.push_back({std::move(speaker), line.start, line.end});
  }
  return out;
}

std::expected<ApplyCounts, std::string> apply(database::Pool&, std::string_view, const std::vector<SpeakerLine>&,
                                              const std::vector<CloudSpeaker>&, bool) {
  return ApplyCounts{};
}

}  // namespace brisel_core::cloud::speakers
