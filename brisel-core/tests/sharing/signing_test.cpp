// The request signature, checked against Python's hmac module as an independent implementation.

#include "sharing/signing.h"

#include <gtest/gtest.h>

#include "python_hmac.h"

namespace {

using brisel_core::sharing::signing::sign_payload;
using brisel_core::test_support::python_signature;

TEST(Signing, MatchesAnIndependentHmac) {
  struct Case {
    std::string secret;
    std::int64_t timestamp;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 1768000000, R"({"message":"hi"})"},
           {std::string(100, 'k'), 1768000001, "{\"text\":\"caf\xc3\xa9\"}"},  // longer than a block: hashed first
           {"s", 0, ""},
       }) {
    const auto signature = sign_payload(c.secret, c.timestamp, c.body);
    EXPECT_EQ(signature.size(), 71u);
    EXPECT_EQ(signature, python_signature(c.secret, std::to_string(c.timestamp), c.body)) << c.secret.size();
  }
  // The secret is used as text, not hex-decoded, and the timestamp is part of what is signed.
  EXPECT_NE(sign_payload("ab", 1, "{}"), sign_payload("\xab", 1, "{}"));
  EXPECT_NE(sign_payload("ab", 1, "{}"), sign_payload("ab", 2, "{}"));
}

}  // namespace
