// Which host a stored address names, and whether an endpoint is on this computer.
#include "settings/privacy/record.h"

#include <gtest/gtest.h>

namespace {
namespace record_test {

using namespace brisel_core::settings::privacy::record;

TEST(HostOf, BareAddressesReadAsHttp) {
  struct Case {
    std::string_view text;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"localhost:11434", "localhost"},
      {"  HTTPS://Api.Example.COM:8443/v1 ", "api.example.com"},
      {"http://[::1]:11434", "[::1]"},
      {"[0:0::1]:80", "[::1]"},
      {"http://user:pw@example.com/", "example.com"},
      {"http://0x7f.1:11434", "127.0.0.1"},
      {"B\u00FCcher.example", "xn--bcher-kva.example"},
      {"ws://%6C%6Fcalhost", "localhost"},
      {"file:///tmp/x", std::nullopt},  // a URL without a host
      {"::1", std::nullopt},            // does not parse as a URL
      {"http://exa mple.com", std::nullopt},
      {"http://256.0.0.1", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.text), c.host) << c.text;
}

TEST(LocalEndpoint, OnlyLoopbackNamesAndAddresses) {
  struct Case {
    std::optional<std::string> endpoint;
    bool local;
  };
  const Case cases[] = {
      {"localhost:11434", true},
      {"http://127.0.0.5:11434", true},
      {"http://[::1]:11434", true},
      {"http://models.localhost:8080", true},
      {"LOCALHOST", true},
      {"http://192.168.1.5:11434", false},
      {"http://0.0.0.0:11434", false},
      {"http://[::ffff:127.0.0.1]:11434", false},
      {"http://[fe80::1]/", false},
      {"::1", false},  // a bare IPv6 address without brackets does not parse as a URL
      {"http://localhost.example.com", false},
      {"https://api.openai.example/v1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_endpoint(c.endpoint, false), c.local) << *c.endpoint;
    EXPECT_EQ(is_local_endpoint(c.endpoint, true), c.local) << *c.endpoint;
  }
  // Absent or blank gives the default; an endpoint without a host is never local.
  for (const bool fallback : {false, true}) {
    EXPECT_EQ(is_local_endpoint(std::nullopt, fallback), fallback);
    EXPECT_EQ(is_local_endpoint(std::string(" \n"), fallback), fallback);
    EXPECT_FALSE(is_local_endpoint(std::string("file:///models"), fallback));
    EXPECT_FALSE(is_local_endpoint(std::string("http://"), fallback));
  }
}

TEST(LocalHost, HostTextsAsTheyAreStored) {
  for (auto host : {"localhost", " [::1] ", "[[::1]]", "127.255.0.1", "a.b.LOCALHOST"}) EXPECT_TRUE(is_local_host(host)) << host;
  for (auto host : {"", "0.0.0.0", "10.0.0.1", "::ffff:127.0.0.1", "::2", "127.1", "localhost.", "notlocalhost"}) {
    EXPECT_FALSE(is_local_host(host)) << host;
  }
}

}  // namespace record_test
}  // namespace
