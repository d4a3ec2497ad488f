// Opening a folder in the desktop's program for it, through GIO, in a process whose desktop the
// test makes: with a file manager registered for folders it starts with the folder, without one
// the failure is reported at once (a helper such as xdg-open would have failed unseen).
#include "platform/open_path.h"

#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_case.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace open_path = app_lib::platform::open_path;

constexpr auto kAnswerVariable = "BRISEL_OPEN_PATH_TEST_ANSWER";
constexpr auto kTargetVariable = "BRISEL_OPEN_PATH_TEST_TARGET";

using brisel_core::test_support::read_file;
using brisel_core::test_support::write_file;

// Started only by the test below: opens the target and writes "ok" or the error into the answer.
TEST(OpenPathChild, AnswersIntoTheFile) {
  const char* answer = std::getenv(kAnswerVariable);
  if (!answer) GTEST_SKIP() << "started only by OpenPath";
  const std::string target = std::getenv(kTargetVariable);
  // An address goes by its scheme, a path by its type.
  auto opened = target.starts_with("mailto:") ? open_path::open_uri(target) : open_path::open_path(target);
  std::ofstream(answer) << (opened ? std::string("ok") : "error: " + opened.error());
}

// A desktop of the test's own: its home, data and configuration folders, nothing from the system.
class OpenPath : public ::testing::Test {
 protected:
  // What the child answered when asked to open `target` on this desktop.
  std::string answer_for(const fs::path& target) {
    const fs::path answer = root.path() / ("answer-" + std::to_string(++asked));
    const fs::path r = root.path();
    EXPECT_TRUE(app_lib::test_support::run_child_case(
        "OpenPathChild.AnswersIntoTheFile",
        {"HOME=" + (r / "home").string(), "XDG_DATA_HOME=" + (r / "data").string(), "XDG_CONFIG_HOME=" + (r / "config").string(),
         "XDG_DATA_DIRS=" + (r / "no-system-data").string(), "XDG_CONFIG_DIRS=" + (r / "no-system-config").string(), "XDG_CURRENT_DESKTOP=",
         "LC_ALL=C", "LANGUAGE=C", std::string(kAnswerVariable) + "=" + answer.string(), std::string(kTargetVariable) + "=" + target.string()}));
    return fs::exists(answer) ? read_file(answer) : "no answer";
  }

  // Registers a program as this desktop's handler of `type` ("%f" or "%u" in its command line);
  // answers the file in which it writes down what it was given (aside, then renamed, so it is
  // whole).
  fs::path install_handler(const std::string& name, const std::string& type, const std::string& field) {
    const fs::path opened = root.path() / (name + ".opened");
    const fs::path program = root.path() / "bin" / name;
    write_file(program, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".part' && mv '" + opened.string() + ".part' '" +
                            opened.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    write_file(root.path() / "data" / "applications" / (name + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program.string() + " " + field + "\nMimeType=" + type + ";\n");
    write_file(root.path() / "config" / "mimeapps.list", "[Default Applications]\n" + type + "=" + name + ".desktop\n");
    return opened;
  }

  brisel_core::test_support::ScratchDir root;
  int asked = 0;
};

TEST_F(OpenPath, TheFileManagerGetsTheFolderAndItsAbsenceIsReported) {
  const fs::path folder = root.path() / "a meeting's folder";
  fs::create_directories(folder);
  fs::create_directories(root.path() / "home");

  // Said as what is missing and where the folder is, not as GIO's "No application is registered".
  EXPECT_EQ(answer_for(folder), "error: this computer has no file manager to show folders in. The folder is " + folder.string()) << "no file manager";
  const fs::path file = folder / "notes.odt";
  write_file(file, "x");
  EXPECT_EQ(answer_for(file), "error: no program on this computer opens files of this kind. The file is " + file.string());

  const fs::path opened = install_handler("file-manager", "inode/directory", "%f");
  EXPECT_EQ(answer_for(folder), "ok");
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return fs::exists(opened); })) << "the file manager was not started";
  EXPECT_EQ(read_file(opened), folder.string());
}

// A mail address the same way: without a mail program the failure is reported (xdg-open would
// have ended with 3, unseen), with one it gets the address.
TEST_F(OpenPath, TheMailProgramGetsTheAddressAndItsAbsenceIsReported) {
  fs::create_directories(root.path() / "home");
  const std::string address = "mailto:team@example.org?subject=Weekly%20sync";
  EXPECT_TRUE(answer_for(address).starts_with("error: ")) << answer_for(address);

  const fs::path opened = install_handler("mailer", "x-scheme-handler/mailto", "%u");
  EXPECT_EQ(answer_for(address), "ok");
  EXPECT_TRUE(app_lib::test_support::eventually([&] { return fs::exists(opened); }));
  EXPECT_EQ(read_file(opened), address);
}

}  // namespace
