// Summary templates: the two renderings of the built-in templates byte for byte (reviewed copies
// under golden/templates/), reading and validation, and where a template is found: the user's
// folder before the shipped one before the built-in texts, with every folder read afresh.

#include "llm/templates/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "llm/log_capture.h"
#include "support/environment_scope.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/scratch_dir.h"
#include "sync/process_state.h"

namespace {
namespace templates_test {

namespace fs = std::filesystem;
using namespace brisel_core::llm::templates;
using brisel_core::llm::test::LogCapture;

// Kept in sorted order, because the tests compare it directly with the loader's sorted list of
// ids. The ids also form the names of the golden files.
const std::vector<std::string> kBuiltinIds = {"daily_standup", "standard_meeting", "standard_meeting_compact"};

// Compares with the reviewed file; BRISEL_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  brisel_core::test_support::expect_golden(brisel_core::test_support::source_file("brisel-core/tests/llm/golden/templates") / name, actual,
                                           "a rendering changed; it reaches every prompt and the English cache's key");
}

using brisel_core::test_support::write_file;

// Builds the smallest template that passes validation: a name, a description and one complete
// section. The arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes.
std::string one_section(std::string_view name, std::string_view title = "Only") {
  return R"({"name":")" + std::string(name) + R"(","description":"d","sections":[{"title":")" + std::string(title) +
         R"(","instruction":"i","format":"list"}]})";
}

// A user folder of custom templates and a shipped folder, both empty, for each test.
class TemplateFolders : public ::testing::Test {
 protected:
  // Members are built in the order declared and destroyed in reverse. Standing first, this one
  // exists before SetUp changes the shipped folder and goes last, after the environment and the
  // scratch folder.
  const brisel_core::process_state::Scope put_back;  // the shipped folder is the process's
  void SetUp() override { loader::set_bundled_templates_dir(shipped); }

  // Must stay above the members below, whose initialisers call scratch.path().
  brisel_core::test_support::ScratchDir scratch;
  // Both variables point into the scratch folder, so templates in the home of whoever runs the
  // tests cannot change the results.
  const brisel_core::test_support::EnvironmentScope config_home{"XDG_CONFIG_HOME", (scratch.path() / "config").string()};
  const brisel_core::test_support::EnvironmentScope home{"HOME", (scratch.path() / "home").string()};
  // The path the loader is expected to derive from XDG_CONFIG_HOME. The fixture creates neither
  // this folder nor the shipped one, so a test that writes no files also covers folders that do
  // not exist.
  const fs::path custom = scratch.path() / "config" / "Brisel" / "templates";
  const fs::path shipped = scratch.path() / "resources" / "templates";
};

TEST_F(TemplateFolders, BuiltInTemplatesRenderByteForByte) {
  for (const auto& id : kBuiltinIds) {
    // No file is written in this test, so the lookup falls through both folders to the built-in
    // text.
    auto t = loader::get_template(id);
    ASSERT_TRUE(t) << id << ": " << t.error();
    expect_golden(id + ".structure.md", t->to_markdown_structure());
    expect_golden(id + ".instructions.md", t->to_section_instructions());
  }
  // Written out where a reader can check them against the reviewed files at a glance.
  EXPECT_EQ(loader::get_template("standard_meeting_compact")->to_markdown_structure(),
            "# <Add Title here>\n\n**Summary**\n\n**Key Decisions**\n\n**To do**\n\n");
  const auto standard = loader::get_template("standard_meeting")->to_section_instructions();
  // The renderer puts a full stop after the instruction whatever it ends with, hence the two stops
  // here. The golden files hold the same bytes.
  EXPECT_NE(standard.find("- **For the 'Summary' section:** Provide a brief, one-paragraph executive summary of the entire meeting..\n"),
            std::string::npos);
  EXPECT_NE(standard.find("  - Items in this section should follow the format: `- [ ] **Task** \u2014 Owner: name, Due: date. Reference: "
                          "\"quoted transcript segment\" @ timestamp`.\n"),
            std::string::npos);
}

TEST_F(TemplateFolders, WithoutFilesTheBuiltInTemplatesAreListed) {
  EXPECT_EQ(loader::list_template_ids(), kBuiltinIds);
  std::vector<std::string> names;
  // Joins the three listed fields into one string, so a single comparison covers their content,
  // their order and the number of templates.
  for (const auto& t : loader::list_templates()) names.push_back(t.id + " | " + t.name + " | " + t.description);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "daily_standup | Daily Standup | Time-boxed daily updates for engineering/product teams.",
                       "standard_meeting | Standard Meeting Notes | A standard template for general meetings, focusing on key outcomes "
                       "and actions.",
                       "standard_meeting_compact | Standard Meeting Notes (short) | The standard meeting notes, shaped for small "
                       "on-device models: short sections and a plain To do list.",
                   }));
}

// "standard_meeting" exists as a shipped file and a built-in, "daily_standup" in all three
// sources. The differing names inside the files show which source answered.
TEST_F(TemplateFolders, UserFileBeforeShippedFileBeforeBuiltInEvenWhenInvalid) {
  write_file(shipped / "standard_meeting.json", one_section("Shipped"));
  write_file(shipped / "daily_standup.json", one_section("Shipped standup"));
  write_file(custom / "daily_standup.json", one_section("Mine"));
  EXPECT_EQ(loader::get_template("standard_meeting")->name, "Shipped");
  EXPECT_EQ(loader::get_template("daily_standup")->name, "Mine");
  EXPECT_EQ(loader::list_template_ids(), kBuiltinIds) << "an id is listed once";

  // A file that reads decides, also when it does not parse: no fall back to the next source.
  write_file(custom / "standard_meeting.json", "{not json");
  const auto broken = loader::get_template("standard_meeting");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse template JSON: ")) << broken.error();
  // The position comes from the parser: "{" is column 1, "n" in column 2 looks like the start of
  // null, and the "o" in column 3 breaks it.
  EXPECT_NE(broken.error().find("at line 1, column 3"), std::string::npos) << broken.error();
  // Files are read afresh on every call.
  fs::remove(custom / "standard_meeting.json");
  // With the user's broken file gone the shipped one answers at once, so neither the text nor the
  // earlier failure was kept.
  EXPECT_EQ(loader::get_template("standard_meeting")->name, "Shipped");
}

// The counterpart of the test above: a file that reads but does not parse ends the search, while
// one that cannot be read as text is passed over. The three cases are invalid UTF-8, a folder and
// a pipe, each under a valid template file name.
TEST_F(TemplateFolders, FilesThatDoNotReadPassToTheNextSource) {
  write_file(custom / "standard_meeting.json", "{\"name\":\"Not UTF-8 \xff\"}");
  // A folder with a template's file name; the call also makes sure that the custom folder itself
  // exists.
  fs::create_directories(custom / "daily_standup.json");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a loader
  // that simply opened it would hang the test. Mode 0600 lets the owner read it, so permissions
  // are not what makes the loader skip it.
  ASSERT_EQ(::mkfifo((custom / "standard_meeting_compact.json").c_str(), 0600), 0);
  EXPECT_EQ(loader::get_template("standard_meeting")->name, "Standard Meeting Notes");
  EXPECT_EQ(loader::get_template("daily_standup")->name, "Daily Standup");
  // A pipe under a template's name neither blocks nor counts.
  EXPECT_EQ(loader::get_template("standard_meeting_compact")->name, "Standard Meeting Notes (short)");
}

// Ids come from file names, not contents, so "broken" is listed although it cannot load.
// "notes.json.json" loses both endings and becomes "notes", while "readme.txt" and "Upper.JSON"
// are left out: the ending must be ".json" in lower case.
TEST_F(TemplateFolders, ListingStripsEveryJsonEndingAndDropsWhatDoesNotLoad) {
  write_file(custom / "notes.json.json", one_section("Notes"));
  write_file(custom / "broken.json", "[]");
  write_file(custom / "readme.txt", "not a template");
  write_file(custom / "Upper.JSON", one_section("Upper"));
  write_file(shipped / "retro.json", one_section("Retro"));
  EXPECT_EQ(loader::list_template_ids(),
            (std::vector<std::string>{"broken", "daily_standup", "notes", "retro", "standard_meeting", "standard_meeting_compact"}));

  // The capture has to exist before list_templates runs, since the warnings are logged during that
  // call.
  LogCapture log("brisel_core::llm::templates::loader");
  std::vector<std::string> listed;
  for (const auto& t : loader::list_templates()) listed.push_back(t.id);
  // One template that fails to load costs a warning and its own entry; the others are still
  // returned. "broken" and "notes" are in the list of ids above but missing here.
  EXPECT_EQ(listed, (std::vector<std::string>{"daily_standup", "retro", "standard_meeting", "standard_meeting_compact"}));
  const auto lines = log.lines();
  // Stops the test on a wrong count, because the checks below index the vector. The warnings come
  // in the order of the ids.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("WARN Failed to load template 'broken': Failed to parse template JSON: invalid type")) << lines[0];
  // "notes" reads notes.json, which is not there.
  EXPECT_TRUE(lines[1].starts_with("WARN Failed to load template 'notes': Template 'notes' not found.")) << lines[1];
}

// Ids are matched with their case, so "Standard_Meeting" does not find "standard_meeting". The
// message takes its ids from the listing by file name, so it offers "broken" too, although that
// file does not parse.
TEST_F(TemplateFolders, AnIdFoundNowhereNamesEveryListedId) {
  write_file(custom / "broken.json", "{");
  const auto missing = loader::get_template("Standard_Meeting");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Template 'Standard_Meeting' not found. Available templates: broken, daily_standup, standard_meeting, standard_meeting_compact");
}

TEST(TemplateValidation, StopsAtTheFirstFault) {
  // The two pattern fields stay unset, as validation is tested here on title, instruction and
  // format alone.
  auto section = [](std::string title, std::string instruction, std::string format) {
    return TemplateSection{.title = std::move(title), .instruction = std::move(instruction), .format = std::move(format), .item_format = {}, .example_item_format = {}};
  };
  const TemplateSection ok = section("S", "i", "paragraph");
  struct Case {
    Template t;
    std::string error;  // empty: valid
  };
  // The order of the checks is name, description, number of sections, then title, instruction and
  // format within a section; the first case has three faults and reports the name. A section
  // without a title is given by its index from zero, so the second one is "Section 1". Formats are
  // compared with their case, so "List" fails. The last case is valid: a single space counts as
  // not empty.
  const std::vector<Case> cases = {
      {{"", "", {}}, "Template name cannot be empty"},
      {{"n", "", {}}, "Template description cannot be empty"},
      {{"n", "d", {}}, "Template must have at least one section"},
      {{"n", "d", {ok, section("", "", "nope")}}, "Section 1 has empty title"},
      {{"n", "d", {section("Risks", "", "list")}}, "Section 'Risks' has empty instruction"},
      {{"n", "d", {section("Risks", "i", "List")}}, "Section 'Risks' has invalid format 'List'. Must be 'paragraph', 'list', or 'string'"},
      {{" ", " ", {section(" ", " ", "string"), section("L", "i", "list")}}, ""},
  };
  for (const auto& c : cases) {
    const auto valid = c.t.validate();
    // A valid template turns into an empty string, so one comparison serves both outcomes.
    EXPECT_EQ(valid ? std::string() : valid.error(), c.error);
  }
}

// A set item_format wins over example_item_format, even when it is empty; the example is used when
// item_format is unset, and with neither there is no pattern line.
TEST(TemplateRendering, ItemPatternLineFollowsTheSection) {
  Template t{.name = "n", .description = "d", .sections = {}};
  t.sections.push_back({.title = "Both", .instruction = "Ends with a stop.", .format = "list", .item_format = "- item", .example_item_format = "- ex"});
  // The empty string is a set value: the pattern line appears with nothing between its backticks,
  // and the example is not used.
  t.sections.push_back({.title = "Empty pattern", .instruction = "i", .format = "list", .item_format = "", .example_item_format = "- ex"});
  // A pattern of two lines goes in as it is, with its line break and no added indent.
  t.sections.push_back({.title = "Example", .instruction = "i", .format = "list", .item_format = std::nullopt, .example_item_format = "| a |\n| - |"});
  t.sections.push_back({.title = "Plain", .instruction = "i", .format = "paragraph", .item_format = std::nullopt, .example_item_format = std::nullopt});
  EXPECT_EQ(t.to_section_instructions(),
            "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, descriptive title "
            "for the meeting.\n"
            "- **For the 'Both' section:** Ends with a stop..\n"
            "  - Items in this section should follow the format: `- item`.\n"
            "- **For the 'Empty pattern' section:** i.\n"
            "  - Items in this section should follow the format: ``.\n"
            "- **For the 'Example' section:** i.\n"
            "  - Items in this section should follow the format: `| a |\n| - |`.\n"
            "- **For the 'Plain' section:** i.\n");
}

TEST(TemplateJson, ReaderFaultsNameTheProblemAndWhere) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads and validates
  };
  const std::vector<Case> cases = {
      {"", "Failed to parse template JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"{\n  \"description\": \"d\",\n  \"sections\": []\n}", "Failed to parse template JSON: missing field `name` at line 4, column 1"},
      {"{\"name\": 7, \"description\": \"d\", \"sections\": []}",
       "Failed to parse template JSON: invalid type: an integer, expected a string for `name` at line 1, column 11"},
      {"{\"name\": \"a\", \"name\": \"b\", \"description\": \"d\", \"sections\": []}",
       "Failed to parse template JSON: duplicate field `name` at line 1, column 25"},
      {"{\"name\":\"n\",\"description\":\"d\",\"sections\":{}}",
       "Failed to parse template JSON: invalid type: a map, expected a sequence for `sections` at line 1, column 43"},
      {"{\"name\":\"n\",\"description\":\"d\",\"sections\":[\n {\"title\":\"t\",\"format\":\"list\"}\n]}",
       "Failed to parse template JSON: missing field `instruction` at line 2, column 30"},
      {"{\"name\":\"n\",\"description\":\"d\",\"sections\":[{\"title\":\"t\",\"instruction\":\"i\",\"format\":\"list\",\"item_format\":1}]}",
       "Failed to parse template JSON: invalid type: an integer, expected a string or null for `item_format` at line 1, column 105"},
      {"{\"name\":\"n\",\"description\":\"d\",\"sections\":[]} x", "Failed to parse template JSON: parse error at line 1, column 46: syntax error while parsing value - invalid literal; last read: "
       "'\"sections\":[]} x'; expected end of input"},
      // The reader would stop at a NUL and take what came before it for the whole text.
      {std::string("{\"name\":\"n\",\"description\":\"d\",\"sections\":[]}\n\0 x", 48),
       "Failed to parse template JSON: parse error at line 2, column 1: syntax error while parsing value - invalid character NUL"},
      {"{\"name\":\"n\",\"description\":\"d\",\"sections\":[]}", "Template must have at least one section"},
      // Extra keys at both levels are ignored; null means no pattern.
      {"{\"version\":2,\"name\":\"n\",\"description\":\"d\",\"sections\":[{\"title\":\"t\",\"instruction\":\"i\",\"format\":\"list\","
       "\"item_format\":null,\"extra\":{\"deep\":[1]}}]}",
       ""},
  };
  for (const auto& c : cases) {
    // One call does both stages. A fault in reading carries the prefix "Failed to parse template
    // JSON", while a template that reads but breaks a rule returns the validation message alone.
    const auto parsed = loader::validate_and_parse_template(c.json);
    EXPECT_EQ(parsed ? std::string() : parsed.error(), c.error) << c.json;
  }
}

TEST(TemplateJson, DeeplyNestedOrHugeTextEndsInAnError) {
  // Deep enough that a reader calling itself once per level would risk running out of stack.
  const std::size_t depth = 100000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const auto arrays = loader::validate_and_parse_template(nested);
  ASSERT_FALSE(arrays);
  // The root has the wrong type, and the error names that rather than the depth.
  EXPECT_TRUE(arrays.error().starts_with("Failed to parse template JSON: invalid type: a sequence")) << arrays.error();

  // The nesting sits under the unknown key "x", so the reader has to skip all of it before it
  // reaches "sections".
  std::string objects = "{\"name\":\"n\",\"description\":\"d\",\"x\":";
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  // Closes as many objects as the loop opened; with a depth of 2 the value of "x" would be
  // {"a":{"a":1}}.
  objects += "1" + std::string(depth, '}') + ",\"sections\":[]}";
  const auto deep = loader::validate_and_parse_template(objects);
  ASSERT_FALSE(deep);
  // A validation message, not a parse error, proves that the reader got through the nested value
  // and still read the "sections" after it.
  EXPECT_EQ(deep.error(), "Template must have at least one section");
}

}  // namespace templates_test
}  // namespace
