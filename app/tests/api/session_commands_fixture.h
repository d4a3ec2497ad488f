// The session page's commands on an open database (foreign keys on), with small builders for
// meetings, speakers and lines written straight into the tables.
#pragma once

#include "api/api_fixture.h"

namespace app_lib::api::test {

class SessionApp : public ApiApp {
 protected:

  void meeting(const std::string& id, std::optional<fs::path> folder = std::nullopt) {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)",
         {id, "Title " + id, "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00+00:00",
          folder ? brisel_core::database::Value(folder->string()) : brisel_core::database::Value(nullptr)});
  }
  void speaker(const std::string& id, const std::string& name) {
    exec("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')",
         {id, name});
  }
  void line(const std::string& id, const std::string& meeting_id, const std::string& text, std::optional<std::string> speaker_id,
            double start = 0) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker_id) "
         "VALUES (?, ?, ?, '00:00', ?, ?, ?)",
         {id, meeting_id, text, start, start + 2, speaker_id});
  }
  // An error text answered by a command, without the reply's wrapping.
  static std::string err(const json& answer) {
    return answer.is_array() && answer.size() == 2 && answer[0] == "err" ? answer[1].get<std::string>() : "(no error: " + answer.dump() + ")";
  }
};

}  // namespace app_lib::api::test
