// The processor's small requests (status, result, delete, the token check) against a service that
// holds them: one that reads and never answers, one that answers after 200 s, one that sends only
// interim answers, one that drips its answer, and one that drips a refusal. Each request ends by
// its own bound (the real limits, fifty times shorter) or at once on a cancel; a deletion that the
// service confirmed with its status is taken at its head.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cloud/client.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/hostile_host.h"
#include "support/shortened_limits.h"
#include "sync/cancel_token.h"

namespace {
namespace processor_limits_integration_test {

using namespace brisel_core;
using cloud::client::HttpCloudProcessor;
using cloud::processing::CloudError;
using test_support::FakeCloud;
using test_support::HostileHost;
using namespace std::chrono_literals;

const std::string kCheckPath = "/v1/jobs/00000000-0000-4000-8000-000000000000";

// Each small request; an error text, or "" when it succeeded.
struct Call {
  const char* name;
  std::function<std::string(const HttpCloudProcessor&, const sync::CancelToken*)> run;
};
const Call kCalls[] = {
    {"status", [](const HttpCloudProcessor& p, const sync::CancelToken* c) { auto r = p.status("j", c); return r ? "" : r.error().display(); }},
    {"result", [](const HttpCloudProcessor& p, const sync::CancelToken* c) { auto r = p.result("j", c); return r ? "" : r.error().display(); }},
    {"delete", [](const HttpCloudProcessor& p, const sync::CancelToken* c) { auto r = p.delete_job("j", c); return r ? "" : r.error().display(); }},
    {"token check", [](const HttpCloudProcessor& p, const sync::CancelToken* c) { auto r = p.check_token(c); return r ? "" : r.error().display(); }},
};

void hold_every_call(FakeCloud& service, FakeCloud::Reply reply) {
  using Endpoint = std::pair<std::string, std::string>;
  for (const auto& [method, path] : {Endpoint{"GET", "/v1/jobs/j"}, Endpoint{"GET", "/v1/jobs/j/result"}, Endpoint{"DELETE", "/v1/jobs/j"},
                                     Endpoint{"GET", kCheckPath}}) {
    service.reply(method, path, reply);
  }
}

TEST(CloudProcessorLimits, EverySmallRequestEndsWithinItsBoundsAgainstAServiceThatHoldsIt) {
  const http::ClientOptions real = cloud::client::request_options();
  // However long the answer may rightly be, each of these bounds is there.
  EXPECT_GT(real.head_timeout, 0ms);
  EXPECT_GT(real.min_rate_bytes, 0u);
  EXPECT_GT(real.no_data_timeout, 0ms);
  EXPECT_GT(real.total_timeout, 0ms);
  EXPECT_EQ(real.connect_timeout, 15s);

  struct Service {
    const char* name;
    std::function<std::string()> start;  // the service's address
    bool delete_confirmed = false;       // its head confirms a deletion
  };
  std::optional<HostileHost> host;
  std::optional<FakeCloud> fake;
  const Service services[] = {
      {"reads and never answers", [&] { return host.emplace(HostileHost::Kind::Silent).base_url(); }},
      {"interim answers only", [&] { return host.emplace(HostileHost::Kind::InterimFlood, 50ms).base_url(); }},
      {"answers after 200 s", [&] {
         hold_every_call(fake.emplace(), {.status = 200, .body = "{}", .delay = 200s});
         return fake->base_url();
       }},
      {"drips its answer", [&] { return host.emplace(HostileHost::Kind::Drip, 50ms).base_url(); }, true},
      {"drips a refusal", [&] {
         hold_every_call(fake.emplace(), {.status = 503, .body = std::string(400, ' '), .trickle = 200ms});
         return fake->base_url();
       }},
  };
  for (const auto& service : services) {
    SCOPED_TRACE(service.name);
    host.reset();
    fake.reset();
    const std::string base = service.start();
    const auto processor = HttpCloudProcessor(base, "tok").with_request_options(test_support::shortened(real, 50));
    for (const auto& call : kCalls) {
      SCOPED_TRACE(call.name);
      const auto started = std::chrono::steady_clock::now();
      const std::string error = call.run(processor, nullptr);
      const auto took = std::chrono::steady_clock::now() - started;
      if (service.delete_confirmed && std::string(call.name) == "delete") {
        EXPECT_EQ(error, "");
      } else if (std::string(call.name) != "token check" || std::string(service.name) != "drips a refusal") {
        // (A refused token check lets the upload go on: only 401 and 426 stop it.)
        EXPECT_NE(error, "");
      }
      // Ended by the head's, the idle or the rate's bound, long before the whole request's.
      EXPECT_LT(took, 15s) << error;
    }
  }
}

TEST(CloudProcessorLimits, ACancelEndsEverySmallRequestAtOnce) {
  FakeCloud service;
  hold_every_call(service, {.status = 200, .body = "{}", .delay = 200s});
  const HttpCloudProcessor processor(service.base_url(), "tok");
  for (const auto& call : kCalls) {
    SCOPED_TRACE(call.name);
    sync::CancelToken cancel;
    const std::size_t before = service.requests().size();
    // Cancelled once the service holds the request.
    std::thread canceller([&] {
      (void)test_support::eventually([&] { return service.requests().size() > before; });
      cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string error = call.run(processor, &cancel);
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_EQ(error, CloudError::cancelled().display());
    EXPECT_LT(took, 10s);
  }
}

}  // namespace processor_limits_integration_test
}  // namespace
