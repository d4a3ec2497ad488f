// Recording extras as an IPC argument: what the pages send passes through the dispatcher's
// argument reader, and anything malformed comes back as the reader's error text, never a crash.

#include <gtest/gtest.h>

#include "database/repositories/recording_extras.h"
#include "ipc/command_kit.h"
#include "support/command_harness.h"

namespace {
namespace recording_extras_args_test {

using namespace app_lib;
using brisel_core::database::repositories::recording_extras::RecordingExtras;
using nlohmann::json;

// The save command's shape, answering the bundle it was given.
void register_echo(ipc::CommandTable& table) {
  table.add(ipc::command("api_save_recording_extras", ipc::Mode::Async, ipc::Area::SessionPage,
                         [](std::string meeting_id, RecordingExtras extras) { return json{{"meetingId", meeting_id}, {"extras", extras}}; }, "meeting_id",
                         "extras"));
}

TEST(RecordingExtrasArgument, ReadsThePagesBundleOrAnswersTheReadersError) {
  test_support::CommandHarness h(register_echo);
  const auto saved = h.call("api_save_recording_extras", {{"meetingId", "m1"}, {"extras", {{"notes", {{{"t", 12}, {"text", "hi"}}}}}}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["extras"], json::parse(R"({"consent":null,"markers":[],"gaps":[],"notes":[{"t":12.0,"text":"hi"}]})"));

  struct Case {
    json extras;
    std::string error;
  };
  const std::string prefix = "invalid args `extras` for command `api_save_recording_extras`: ";
  for (const Case& c : {Case{json::parse(R"({"markers":null})"), "invalid type: null, expected a sequence"},
                        Case{json::parse(R"({"consent":{"announcedAt":"a","region":"r","language":"l"}})"), "missing field `wording`"},
                        Case{json::parse(R"({"gaps":[[1,2,"call",4]]})"), "invalid length 4, expected fewer elements in array"},
                        Case{json("everything"), R"(invalid type: string "everything", expected struct RecordingExtras)"}}) {
    const auto reply = h.call("api_save_recording_extras", {{"meetingId", "m1"}, {"extras", c.extras}});
    ASSERT_FALSE(reply) << c.extras;
    EXPECT_EQ(reply.error(), prefix + c.error);
  }
}

}  // namespace recording_extras_args_test
}  // namespace
