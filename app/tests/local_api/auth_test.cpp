// The key and its check, below HTTP: what a request's "Authorization" value must be to pass.
// (Over the wire, HTTP drops white space around a header value before the check sees it.)

#include "local_api/auth.h"

#include <gtest/gtest.h>

#include "api_client.h"

namespace {
namespace auth_test {

using namespace local_api_test;
using app_lib::local_api::auth::KeyCheck;
using app_lib::local_api::auth::require_api_key;

TEST(LocalApiKey, AKeyIsThePrefixAnd64HexDigitsAndOnlyItsDigestIsCompared) {
  const std::string key = app_lib::local_api::auth::generate_api_key();
  // Nine characters of prefix and 64 hexadecimal digits make 73.
  ASSERT_EQ(key.size(), 73u);
  EXPECT_EQ(key.substr(0, 9), "brsl_lsk_");
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_NE(app_lib::local_api::auth::generate_api_key(), key);
  // This is the SHA-256 digest of `abc` in lower-case hexadecimal, so the stored form is a plain
  // digest of the key's text with no salt.
  EXPECT_EQ(app_lib::local_api::auth::hash_api_key("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");

  const auto folder = app_lib::test_support::scratch_folder("localapi-key");
  auto db = open_database(folder, false);
  auto& pool = *db->pool();
  EXPECT_EQ(require_api_key(pool, "Bearer " + key), KeyCheck::Unauthorized) << "no row, no key";
  store_key(pool, key);
  struct Case {
    std::optional<std::string> value;
    KeyCheck result;
  };
  // The key is the same throughout, so each refusal comes from the one thing changed around it.
  // Cutting it to 72 characters drops the last digit. Sending the stored digest fails too, because
  // what is sent gets hashed again before the comparison.
  for (const Case& c : std::vector<Case>{
           {"Bearer " + key, KeyCheck::Pass},
           {std::nullopt, KeyCheck::Unauthorized},
           {"", KeyCheck::Unauthorized},
           {"Bearer", KeyCheck::Unauthorized},
           {"Bearer ", KeyCheck::Unauthorized},
           {"Bearer " + key + " ", KeyCheck::Unauthorized},
           {"Bearer  " + key, KeyCheck::Unauthorized},
           {"bearer " + key, KeyCheck::Unauthorized},
           {"Bearer " + key.substr(0, 72), KeyCheck::Unauthorized},
           {"Bearer " + key + "\x01", KeyCheck::Unauthorized},
           {"Bearer " + app_lib::local_api::auth::hash_api_key(key), KeyCheck::Unauthorized},
       }) {
    EXPECT_EQ(require_api_key(pool, c.value), c.result) << (c.value ? *c.value : "(absent)");
  }
  // With the pool closed even the right key cannot be checked. That must come back as a database
  // error, so a caller can tell it from a wrong key.
  pool.close();
  EXPECT_EQ(require_api_key(pool, "Bearer " + key), KeyCheck::DatabaseError);
}

}  // namespace auth_test
}  // namespace
