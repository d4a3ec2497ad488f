// The service address the user types: what is accepted, and the one normal form each spelling of an
// address comes back as (so that saving the same address again reads as the same address).
#include <gtest/gtest.h>

#include "cloud/service_address.h"

namespace {

using brisel_core::cloud::account::validate_service_url;

TEST(ServiceAddress, AcceptedAddressesComeBackInTheirNormalForm) {
  struct Case {
    const char* typed;
    const char* normal;
  };
  const Case cases[] = {
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9000/api", "http://127.0.0.1:9000/api"},
      {"http://[::1]:9000/api/", "http://[::1]:9000/api"},
      {"  HTTPS://Cloud.Example.COM  ", "https://cloud.example.com"},
      {"https://cloud.example.com///", "https://cloud.example.com"},
      {"https://cloud.example.com:443/", "https://cloud.example.com"},
      {"https://cloud.example.com:08443", "https://cloud.example.com:8443"},
      {"http://localhost:80", "http://localhost"},
      {"http://LOCALHOST", "http://localhost"},
      // The standard's short and hexadecimal IPv4 forms are the loopback address.
      {"http://127.1:8080", "http://127.0.0.1:8080"},
      {"http://0x7f.1", "http://127.0.0.1"},
      {"http://0177.0.0.01", "http://127.0.0.1"},
      {"http://[0:0::1]", "http://[::1]"},
      {"https:cloud.example.com", "https://cloud.example.com"},
      {"https://cloud.example.com/v2/?region=eu", "https://cloud.example.com/v2/?region=eu"},
  };
  for (const auto& c : cases) {
    auto got = validate_service_url(c.typed);
    ASSERT_TRUE(got) << c.typed << ": " << got.error();
    EXPECT_EQ(*got, c.normal) << c.typed;
  }
}

TEST(ServiceAddress, EverythingElseIsRefusedWithOneText) {
  const char* refused[] = {
      "http://example.com",         // http only to this machine
      "http://127.0.0.2",           //
      "http://localhost.evil.test",  //
      "ftp://cloud.example.com",    // other schemes
      "file:///etc/passwd",         //
      "cloud.example.com",          // no scheme
      "",                           //
      "https://",                   // no host
      "https://cloud example.com",  // not a URL
      "https://cloud.example.com:70000",
      "https://1.2.3.256",          // ends in a number that is no IPv4 address
  };
  for (const char* typed : refused) {
    auto got = validate_service_url(typed);
    ASSERT_FALSE(got) << typed << " was accepted as " << *got;
    EXPECT_EQ(got.error(), "The service address must start with https:// (http:// is only allowed for localhost).") << typed;
  }
}

}  // namespace
