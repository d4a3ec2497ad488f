// A removal overwrites what it deletes for as long as it runs, also when another removal inside it
// ends first, and leaves the connection as it found it.
#include "database/secure_delete.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/scratch_dir.h"

namespace {
namespace secure_delete_test {

using namespace brisel_core::database;
namespace fs = std::filesystem;

std::int64_t setting(Connection& c) {
  return *c.fetch_one<std::int64_t>("PRAGMA secure_delete", {}, [](const Row& row) { return row.integer("secure_delete"); });
}

bool file_holds(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

TEST(SecureDelete, AnInnerRemovalsEndKeepsTheOuterOnesOverwritingAndTheLastEndPutsTheSettingBack) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path file = dir.path() / "library.sqlite";
  auto opened = Connection::open(file.string(), OpenOptions{.create = true});
  ASSERT_TRUE(opened);
  Connection& c = **opened;
  ASSERT_TRUE(c.execute_script("CREATE TABLE notes (body TEXT);"
                               "INSERT INTO notes VALUES ('first-private-words');"
                               "INSERT INTO notes VALUES ('second-private-words');"));
  // Some builds of SQLite overwrite by default; the guard must not depend on it.
  ASSERT_TRUE(c.execute("PRAGMA secure_delete = OFF"));
  {
    SecureDelete outer(c);
    {
      SecureDelete inner(c);
      ASSERT_TRUE(c.execute("DELETE FROM notes WHERE body = 'first-private-words'"));
    }
    EXPECT_EQ(setting(c), 1);
    ASSERT_TRUE(c.execute("DELETE FROM notes WHERE body = 'second-private-words'"));
  }
  EXPECT_EQ(setting(c), 0);
  opened->reset();
  EXPECT_FALSE(file_holds(file, "first-private-words"));
  EXPECT_FALSE(file_holds(file, "second-private-words"));
}

TEST(SecureDelete, AConnectionThatAlreadyOverwritesStaysSo) {
  brisel_core::test_support::ScratchDir dir;
  auto opened = Connection::open((dir.path() / "library.sqlite").string(), OpenOptions{.create = true});
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->execute("PRAGMA secure_delete = ON"));
  { SecureDelete removal(**opened); }
  EXPECT_EQ(setting(**opened), 1);
}

}  // namespace secure_delete_test
}  // namespace
