// The meeting-data commands on an open database with a recordings folder, called through the real
// command table; the post-save seams are recorded and put back after every test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/api.h"
#include "retention/retention_fixture.h"
#include "support/files.h"

namespace app_lib::api::test {

namespace fs = std::filesystem;
using nlohmann::json;

using brisel_core::test_support::read_file;

// Builds on the retention app and adds an open database, a recorder in place of webhook dispatch,
// and short helpers for SQL and for saving meetings.
class ApiApp : public retention::test::RetentionApp {
 protected:
  std::vector<std::string> webhooks;  // "meeting status"

  void SetUp() override {
    RetentionApp::SetUp();
    open_database();
    auto& seams = api::post_save_seams();
    // Replaces the dispatch, so a save leaves "id status" in webhooks instead of starting a
    // delivery. The function holds this, which is why TearDown has to put the seams back before
    // the fixture is destroyed.
    seams.dispatch_completed_webhook = [this](brisel_core::database::Pool&, const std::string& id, const std::string& status) {
      webhooks.push_back(id + " " + status);
    };
  }
  void TearDown() override { api::reset_post_save_seams(); }

  // The statement must name its result column n, as in SELECT COUNT(*) AS n, and give a row.
  std::int64_t count(const std::string& sql, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = *pool().acquire();
    return *conn->fetch_one<std::int64_t>(sql, values, [](const brisel_core::database::Row& r) { return r.integer("n"); });
  }
  // The column must be named v. A NULL in it comes back as nullopt, distinct from an empty string.
  std::optional<std::string> text(const std::string& sql, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = *pool().acquire();
    return *conn->fetch_one<std::optional<std::string>>(sql, values, [](const brisel_core::database::Row& r) { return r.optional_text("v"); });
  }
  // Returns void because ASSERT_TRUE needs that. A failure leaves this helper and marks the test
  // failed, but the calling test carries on.
  void exec(const std::string& sql, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = *pool().acquire();
    auto done = conn->execute(sql, values);
    ASSERT_TRUE(done) << done.error().display();
  }

  // The end is one second after the start, and the id is the same "p" for all lines.
  static json line(std::string text, double start, std::string ts = "00:00") {
    return json{{"id", "p"}, {"text", std::move(text)}, {"timestamp", std::move(ts)}, {"audio_start_time", start}, {"audio_end_time", start + 1}};
  }

  // Saves a meeting with `lines` and answers its id.
  std::string save(const std::string& title, json lines, std::optional<fs::path> folder = std::nullopt) {
    json args{{"meetingTitle", title}, {"transcripts", std::move(lines)}};
    // Without a folder the argument is left out entirely, not sent as null.
    if (folder) args["folderPath"] = folder->string();
    auto reply = call("api_save_transcript", args);
    EXPECT_TRUE(reply.is_object()) << reply.dump();
    // An object without meeting_id yields an empty string.
    return reply.value("meeting_id", "");
  }
};

}  // namespace app_lib::api::test
