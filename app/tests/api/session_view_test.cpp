// The view of one meeting makes its recording playable: a recording in a recordings folder outside
// the data folder is allowed by name and then streams through the loopback media listener and the
// asset: scheme's handler; what was not allowed stays refused. Also the moment search command.
#include "api/session_commands_fixture.h"
#include "shell/asset_protocol.h"
#include "shell/asset_server.h"
#include "support/http_connection.h"
#include "support/log_capture.h"
#include "text/path_text.h"

namespace app_lib::api::test {
namespace {

// Calls the session view and moment search commands on prepared meetings and checks what they
// answer. The view has a side effect that the first test depends on: reading a session puts its
// recording on the app's list of allowed files, so the view must run before any file is requested.
// The listener and the asset function are then given that same list. The second test makes the
// view meet a recording it cannot allow. The search tests share two seeded meetings whose dates,
// tags and corrections let each filter tell them apart.
std::string encoded(const fs::path& path) {
  std::string out;
  // Bytes are read as unsigned, because std::isalnum needs a value from 0 to 255 and a
  // sign-extended byte would print more than two hex digits. The slash is escaped too, so "/a b"
  // becomes "%2Fa%20b".
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST_F(SessionApp, ARecordingOutsideTheDataFolderIsAllowedByName) {
  const fs::path folder = recordings() / "m1";
  retention::test::write_file(folder / "audio.mp4", "0123456789");
  // This file exists but no meeting points to it, so the refusals below cannot come from a missing
  // file.
  retention::test::write_file(recordings() / "m2" / "audio.mp4", "not allowed");
  meeting("m1", folder);
  // The test only means something if the recording lies outside the data folder, so that
  // precondition is checked before anything else.
  ASSERT_FALSE(brisel_core::text::is_strictly_inside(folder, h.data_dir()));

  const json view = call("api_get_session", {{"meetingId", "m1"}});
  ASSERT_EQ(view["audioPath"], (folder / "audio.mp4").string()) << view.dump();
  EXPECT_EQ(view["audioBytes"], 10);

  shell::AssetServerOptions options;
  // The server gets a pointer to the app's own list, not a list built here, so it sees what the
  // view call above added.
  options.allowed = &shell::allowed_files(h.app());
  auto server = shell::AssetServer::start([this] { return h.data_dir(); }, std::move(options));
  ASSERT_TRUE(server) << server.error();
  const auto& origin = (*server)->origin();
  // The port is what follows the last colon of the origin. The prefix is the URL prefix with the
  // origin cut off, which leaves the path part for the request line.
  const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const std::string prefix = (*server)->url_prefix().substr(origin.size());
  auto get = [&](const fs::path& file) {
    test_support::Connection c(port);
    c.send("GET " + prefix + encoded(file) + " HTTP/1.1\r\nHost: " + origin.substr(7) + "\r\nRange: bytes=2-4\r\n\r\n");
    return c.read_reply();
  };
  auto allowed = get(folder / "audio.mp4");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 206);
  EXPECT_EQ(allowed->body, "234");
  auto refused = get(recordings() / "m2" / "audio.mp4");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  // The asset: scheme answers through the same function, with the same files.
  auto scheme = shell::serve_asset(h.data_dir(), "/" + encoded(folder / "audio.mp4"), "bytes=0-0", &shell::allowed_files(h.app()));
  EXPECT_EQ(scheme.status, 206);
  EXPECT_EQ(shell::serve_asset(h.data_dir(), "/" + encoded(recordings() / "m2" / "audio.mp4"), std::nullopt, &shell::allowed_files(h.app())).status, 403);
  EXPECT_EQ(shell::serve_asset(h.data_dir(), "/" + encoded(folder / "audio.mp4"), std::nullopt).status, 403) << "only through the list";
}

TEST_F(SessionApp, ARecordingTheShellRefusesGivesNoPlayer) {
  const fs::path folder = recordings() / "m1";
  fs::create_directories(folder / "audio.mp4");  // a folder by the recording's name, not a file
  meeting("m1", folder);
  // The capture has to exist before the call, since the expected warning is written while the view
  // is built.
  test_support::LogCapture log;
  const json view = call("api_get_session", {{"meetingId", "m1"}});
  ASSERT_TRUE(view.is_object()) << view.dump();
  EXPECT_EQ(view["audioPath"], nullptr);
  EXPECT_EQ(view["audioBytes"], nullptr);
  EXPECT_EQ(log.count_starting("Could not allow the recording for playback: "), 1u);
  EXPECT_EQ(err(call("api_get_session", {{"meetingId", "nope"}})), "Session not found");
}

// The search itself is the core's (home::search_moments); this checks the command reaches it with
// every filter and answers its records.
class MomentSearch : public SessionApp {
 protected:
  void SetUp() override {
    SessionApp::SetUp();
    speaker("ann", "Ann");
    speaker("bo", "Bo");
    meeting("old");
    meeting("new");
    // 09:00 at +02:00 is 07:00 UTC, the instant used for the upper bound in the test below.
    exec("UPDATE meetings SET started_at = '2026-05-01T09:00:00+02:00' WHERE id = 'new'");
    // A start that is not a date makes the command fall back to created_at, which is why the hit
    // on this meeting reports 2026-04-01 as its startedAt.
    exec("UPDATE meetings SET started_at = 'yesterday', created_at = '2026-04-01T09:00:00+00:00' WHERE id = 'old'");
    exec("INSERT INTO tags (name, created_at) VALUES ('Work', '2026-01-01')");
    exec("UPDATE meetings SET tag = 'Work' WHERE id = 'new'");
    // The later line is inserted first, so an answer in spoken order cannot come from insertion
    // order.
    line("n2", "new", "budget later", "ann", 20);
    line("n1", "new", "budget first", "ann", 5);
    // No audio_start_time is given here, and the line is expected ahead of those at 5 and 20
    // seconds.
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) VALUES ('n0', 'new', 'budget untimed', '00:00', 'ann')");
    line("o1", "old", "the a_b plan", "bo", 1);
    line("o2", "old", "the axb plan", "bo", 2);
    line("o3", "old", "nothing here", "bo", 3);
    // The edit replaces both the text and the speaker of o3: stored as "nothing here" by Bo, it
    // must be found as "corrected budget" by Ann.
    exec("INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES ('old', 'o3', 'corrected budget', 'ann', '2026-01-01')");
  }
  std::vector<std::string> ids(json args) {
    const json found = call("api_search_moments", args);
    std::vector<std::string> out;
    for (const auto& m : found) out.push_back(m["lineId"]);
    return out;
  }
};

TEST_F(MomentSearch, MatchesCorrectedLinesNewestMeetingFirstInSpokenOrder) {
  using V = std::vector<std::string>;
  // The query is trimmed and matched without regard to case.
  EXPECT_EQ(ids({{"query", " BUDGET "}}), (V{"n0", "n1", "n2", "o3"}));
  EXPECT_EQ(ids({{"query", "a_b"}}), (V{"o1"})) << "an underscore matches only itself";
  EXPECT_EQ(ids({{"query", "   "}}), V{});
  EXPECT_EQ(ids({{"query", "budget"}, {"speaker", "ANN"}, {"tag", nullptr}}), (V{"n0", "n1", "n2", "o3"})) << "the corrected speaker";
  EXPECT_EQ(ids({{"query", "budget"}, {"speaker", "bo"}}), V{});
  EXPECT_EQ(ids({{"query", "budget"}, {"tag", "work"}}), (V{"n0", "n1", "n2"}));
  EXPECT_EQ(ids({{"query", "budget"}, {"tag", ""}}), V{}) << "an empty tag is a filter";
  EXPECT_EQ(ids({{"query", "budget"}, {"from", "2026-04-15T00:00:00Z"}}), (V{"n0", "n1", "n2"}));
  // The newer meeting starts exactly at this bound, so only the older one remains.
  EXPECT_EQ(ids({{"query", "budget"}, {"to", "2026-05-01T07:00:00Z"}}), (V{"o3"})) << "the upper bound is excluded";
  EXPECT_EQ(ids({{"query", "budget"}, {"from", "soon"}}).size(), 4u) << "an unparsable bound sets none";
  EXPECT_EQ(ids({{"query", "budget"}, {"from", "2026-06-01T00:00:00Z"}, {"to", "2026-01-01T00:00:00Z"}}), V{});

  const json hit = call("api_search_moments", {{"query", "corrected"}})[0];
  EXPECT_EQ(hit, json::parse(R"({"meetingId":"old","title":"Title old","startedAt":"2026-04-01T09:00:00+00:00","lineId":"o3",
                                 "t":3.0,"text":"corrected budget","speaker":"Ann","tag":null})"));

  // Asked with its counts, the answer carries every match's count beside the lines.
  const json counted = call("api_search_moments", {{"query", "budget"}, {"withCounts", true}});
  EXPECT_EQ(counted["total"], 4);
  EXPECT_EQ(counted["meetings"], 2);
  EXPECT_EQ(counted["moments"].size(), 4u);
}

}  // namespace
}  // namespace app_lib::api::test
