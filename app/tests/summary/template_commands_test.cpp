// The template commands through the dispatcher, as the pages call them: the list, one template's
// outline, checking a JSON text, and template ids that try to leave the templates folders.

#include "summary/template_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "llm/templates/loader.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "sync/process_state.h"

namespace {

namespace fs = std::filesystem;
using app_lib::test_support::CommandHarness;
using nlohmann::json;

const std::string kAllIds = "daily_standup, standard_meeting, standard_meeting_compact";

using brisel_core::test_support::write_file;

std::string named(std::string_view name) {
  return R"({"name":")" + std::string(name) + R"(","description":"d","sections":[{"title":"T","instruction":"i","format":"list"}]})";
}

// The user's folder under the harness's root and the shipped folder under its resources, both
// empty at the start.
class TemplateCommands : public ::testing::Test {
 protected:
  const brisel_core::process_state::Scope put_back;  // the shipped folder is the process's
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (h.root() / "xdg").c_str(), 1);
    brisel_core::llm::templates::loader::set_bundled_templates_dir(shipped);
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  std::string error_of(const app_lib::ipc::Reply& reply) {
    if (reply) return "(answered " + reply->dump() + ")";
    return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
  }

  CommandHarness h;
  const fs::path custom = h.root() / "xdg" / "Brisel" / "templates";
  const fs::path shipped = h.root() / "resources" / "templates";
};

TEST_F(TemplateCommands, ListsTheBuiltInTemplates) {
  auto listed = h.call("api_list_templates");
  ASSERT_TRUE(listed) << listed.error().dump();
  EXPECT_EQ(*listed, json::parse(R"json([
    {"id":"daily_standup","name":"Daily Standup","description":"Time-boxed daily updates for engineering/product teams."},
    {"id":"standard_meeting","name":"Standard Meeting Notes",
     "description":"A standard template for general meetings, focusing on key outcomes and actions."},
    {"id":"standard_meeting_compact","name":"Standard Meeting Notes (short)",
     "description":"The standard meeting notes, shaped for small on-device models: short sections and a plain To do list."}])json"));

  // A user file joins the list in id order; one that does not load is left out.
  write_file(custom / "1on1.json", named("One on one"));
  write_file(custom / "broken.json", "{");
  listed = h.call("api_list_templates");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0], json::parse(R"({"id":"1on1","name":"One on one","description":"d"})"));
}

TEST_F(TemplateCommands, DetailsGiveTheSectionTitles) {
  auto details = h.call("api_get_template_details", {{"templateId", "daily_standup"}});
  ASSERT_TRUE(details) << details.error().dump();
  EXPECT_EQ(*details, json::parse(R"({"id":"daily_standup","name":"Daily Standup",
    "description":"Time-boxed daily updates for engineering/product teams.",
    "sections":["Date","Attendees","Yesterday","Today","Blockers","Notes"]})"));

  EXPECT_EQ(error_of(h.call("api_get_template_details", {{"templateId", "weekly"}})),
            "Template 'weekly' not found. Available templates: " + kAllIds);
  // The dispatcher refuses a missing or non-text id before the loader sees it.
  EXPECT_FALSE(h.call("api_get_template_details", json::object()));
  EXPECT_FALSE(h.call("api_get_template_details", {{"templateId", 7}}));
}

TEST_F(TemplateCommands, IdsThatLeaveTheFoldersAreNotFound) {
  // Files a traversal would reach: one outside both folders that does not parse (its error would
  // echo its text), one a level up, and one in a folder below the user's folder.
  write_file(h.root() / "xdg" / "outside.json", "secret text, not a template");
  write_file(h.root() / "xdg" / "Brisel" / "up.json", named("Up"));
  write_file(custom / "sub" / "inner.json", named("Inner"));
  write_file(h.root() / "resources" / "res.json", named("Resource"));
  const std::string nul_id("standard_meeting\0/../x", 22);
  for (const std::string& id : std::vector<std::string>{"../../outside", "../up", "sub/inner", "../res", "../templates/standard_meeting",
                               (h.root() / "xdg" / "Brisel" / "up").string(), std::string("/etc/passwd"), nul_id, std::string("..")}) {
    const auto error = error_of(h.call("api_get_template_details", {{"templateId", id}}));
    EXPECT_EQ(error, "Template '" + id + "' not found. Available templates: " + kAllIds) << id;
  }
}

TEST_F(TemplateCommands, EveryListedIdCanBeOpened) {
  // File names the listing turns into unusual ids: dots, an empty id, spaces, non-ASCII letters.
  for (std::string file : {"a..b.json", "..json", ".json", "with space.json", "\u00e9t\u00e9.json", "twice.json.json", "twice.json"}) {
    write_file(custom / file, named(file));
  }
  auto listed = h.call("api_list_templates");
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& entry : *listed) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"", ".", "a..b", "daily_standup", "standard_meeting", "standard_meeting_compact", "twice",
                                           "with space", "\u00e9t\u00e9"}));
  for (const auto& id : ids) {
    auto details = h.call("api_get_template_details", {{"templateId", id}});
    ASSERT_TRUE(details) << "'" << id << "': " << error_of(details);
    EXPECT_EQ((*details)["id"], id);
  }
}

TEST_F(TemplateCommands, ValidateAnswersTheNameOrTheFault) {
  std::ifstream in(fs::path(BRISEL_BUILTIN_TEMPLATES_DIR) / "standard_meeting.json", std::ios::binary);
  const std::string standard{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(standard.empty());
  EXPECT_EQ(h.call("api_validate_template", {{"templateJson", standard}}), json("Standard Meeting Notes"));
  // A clash with an existing name or id does not matter.
  EXPECT_EQ(h.call("api_validate_template", {{"templateJson", named("Daily Standup")}}), json("Daily Standup"));

  EXPECT_EQ(error_of(h.call("api_validate_template", {{"templateJson", R"({"name":"n","description":"d","sections":[]})"}})),
            "Template must have at least one section");
  const auto not_json = error_of(h.call("api_validate_template", {{"templateJson", "name: n"}}));
  EXPECT_TRUE(not_json.starts_with("Failed to parse template JSON: parse error at line 1, column ")) << not_json;
  EXPECT_FALSE(h.call("api_validate_template", {{"templateJson", json::object()}}));

  // Deep nesting and a stray NUL are answered with a reading fault, not a crash.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(error_of(h.call("api_validate_template", {{"templateJson", deep}}))
                  .starts_with("Failed to parse template JSON: "));
  const std::string with_nul = named("N") + std::string(1, '\0');
  const auto nul_error = error_of(h.call("api_validate_template", {{"templateJson", with_nul}}));
  EXPECT_TRUE(nul_error.starts_with("Failed to parse template JSON: ")) << nul_error;
}

}  // namespace
