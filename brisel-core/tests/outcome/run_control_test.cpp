// The pieces of a write-up's control that need no model: start stamps, the registry of running
// write-ups, the token budget per provider, maxTokens as stored, and the low-confidence refusal.

#include "outcome/run_control.h"

#include <gtest/gtest.h>

#include <thread>

#include "database/row_fixture.h"
#include "outcome/background_run.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"

namespace {
namespace run_control_test {

using namespace brisel_core;
using namespace std::chrono;
using outcome::DateTimeUtc;
namespace service = outcome::summary_service;

// Checks the parts that decide which write-up run is current, how many tokens it may use and
// whether it may start. A start stamp identifies a run: the registry takes it together with the
// meeting id, and cancelling or cleaning up works only with the stamp that is registered now. That
// is why two stamps must never be equal. The budget tests use a closed port and a server that
// holds back its answer, and the last test fills a transcript table with chosen confidences.
TEST(StartStamps, StrictlyIncreaseEvenWithinOneTickOrWhenTheClockGoesBack) {
  const DateTimeUtc now = database::now_utc() + hours(24 * 365);  // later than any stamp handed out so far
  const auto a = outcome::next_summary_start(now);
  const auto b = outcome::next_summary_start(now);
  // The clock is five seconds back here, yet the stamp still comes one nanosecond after b, because
  // the last stamp handed out is the lower bound.
  const auto c = outcome::next_summary_start(now - seconds(5));
  EXPECT_EQ(a, now);
  EXPECT_EQ(b - a, nanoseconds(1));
  EXPECT_EQ(c - b, nanoseconds(1));
  // The fraction has nine digits even when it is zero, so the texts of two stamps have the same
  // length and differ even when they lie one nanosecond apart.
  EXPECT_EQ(outcome::process_id_text(DateTimeUtc(sys_days(2025y / March / 4) + 9h + 15min + 2s)), "2025-03-04T09:15:02.000000000Z");
  EXPECT_EQ(outcome::process_id_text(DateTimeUtc(sys_days(2025y / March / 4) + 9h + 15min + 2s + nanoseconds(123456789))),
            "2025-03-04T09:15:02.123456789Z");
}

TEST(Registry, OnlyTheRegisteredRunIsCancelledOrRemoved) {
  const DateTimeUtc t1 = database::now_utc();
  // One nanosecond is the smallest distance two stamps can have, and it must be enough to tell the
  // runs apart.
  const DateTimeUtc t2 = t1 + nanoseconds(1);
  auto first = service::register_cancellation_token("reg-m", t1);
  auto second = service::register_cancellation_token("reg-m", t2);
  EXPECT_TRUE(first->is_cancelled()) << "a newer start cancels the older run";
  EXPECT_FALSE(second->is_cancelled());

  EXPECT_FALSE(service::cancel_summary("reg-m", t1)) << "the replaced run's stamp";
  service::cleanup_cancellation_token("reg-m", t1);
  EXPECT_TRUE(service::has_registration("reg-m")) << "an old run's clean-up leaves the newer entry";
  EXPECT_TRUE(service::cancel_summary("reg-m", t2));
  EXPECT_TRUE(second->is_cancelled());
  EXPECT_TRUE(service::has_registration("reg-m")) << "a cancel leaves the entry to its run";
  service::cleanup_cancellation_token("reg-m", t2);
  EXPECT_FALSE(service::has_registration("reg-m"));
  // After the clean-up even the right stamp finds nothing to cancel, and the call reports false.
  EXPECT_FALSE(service::cancel_summary("reg-m", t2));
}

TEST(RunSettings, TokenBudgetAndMaxTokens) {
  using llm::client::LLMProvider;
  EXPECT_EQ(outcome::token_threshold_for(LLMProvider::OpenAI, "gpt", std::nullopt), 100000u);
  EXPECT_EQ(outcome::token_threshold_for(LLMProvider::CustomOpenAI, "x", std::nullopt), 100000u);
  EXPECT_EQ(outcome::token_threshold_for(LLMProvider::BuiltInAI, "not-in-the-catalogue", std::nullopt), 1748u);
  // No Ollama server answers on this port: the default budget, unchanged.
  llm::client::ChatSettings nowhere;
  nowhere.hosts.ollama = "http://127.0.0.1:9";
  EXPECT_EQ(outcome::token_threshold_for(LLMProvider::Ollama, "llama3.2", std::nullopt, nowhere), 4000u);

  // A stored maxTokens of 0 or below is no limit, not 4.29 billion tokens.
  const std::pair<std::optional<std::int32_t>, std::optional<std::uint32_t>> cases[] = {
      {std::nullopt, std::nullopt}, {-1, std::nullopt}, {0, std::nullopt}, {1, 1u}, {2147483647, 2147483647u}};
  for (const auto& [stored, handed] : cases) EXPECT_EQ(outcome::usable_max_tokens(stored), handed);
}

// A write-up cancelled while it asks Ollama for the model's context size does not wait for the
// server: the lookup ends with the cancel.
TEST(RunSettings, ACancelEndsTheOllamaContextLookup) {
  using llm::client::LLMProvider;
  // The server's handler sets this flag and the cancelling thread polls it, so it has to be
  // atomic.
  std::atomic<bool> asked{false};
  test_support::FakeHttpServer silent([&](httplib::Server& s) {
    s.Post("/api/show", [&](const httplib::Request&, httplib::Response& res) {
      asked = true;
      // The answer is held back far longer than the five seconds allowed below, so a lookup that
      // waited for it would fail the test.
      silent.pause(minutes(1));
      res.set_content("{}", "application/json");
    });
  });
  llm::client::ChatSettings settings;
  settings.hosts.ollama = silent.base_url();
  sync::CancelToken cancel;
  std::thread canceller([&] {
    // Cancelling waits until the request has arrived. An earlier cancel could end the lookup
    // before it began, and the wait on the server would go untested.
    EXPECT_TRUE(brisel_core::test_support::eventually([&] { return asked.load(); })) << "the lookup never reached the server";
    cancel.cancel();
  });
  const auto start = steady_clock::now();
  // A cancelled lookup gives the same default of 4000 as an unreachable server, so the caller gets
  // a usable number either way.
  EXPECT_EQ(outcome::token_threshold_for(LLMProvider::Ollama, "cancelled-model", std::nullopt, settings, &cancel), 4000u);
  EXPECT_LT(steady_clock::now() - start, seconds(5)) << "the lookup waited for the server";
  // The thread refers to locals of this test and must end before they do. The checks above are
  // EXPECTs, which do not return early, so the join is always reached.
  canceller.join();
}

class LowConfidence : public database::row_test::RowFixture {};

TEST_F(LowConfidence, RefusesOnlyWhenAtLeastFourFifthsOfThreeOrMoreLinesAreLow) {
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  struct Case {
    int lines, low;
    bool with_confidence;  // the other lines: 0.5 (not low) or no stored confidence
    bool refused;
  };
  // Four of five is exactly 80 % and is refused, seven of ten is 70 % and passes. Two of two
  // passes in spite of 100 % because there are fewer than three lines. Lines without a stored
  // confidence do not count as low.
  const Case cases[] = {{2, 2, true, false}, {3, 3, true, true}, {5, 4, true, true}, {10, 7, true, false}, {10, 0, true, false},
                        {4, 0, false, false}, {5, 4, false, true}};
  for (const auto& c : cases) {
    // The ids start again at l0 for each case, and leftover lines would shift the share being
    // tested.
    exec("DELETE FROM transcripts");
    for (int i = 0; i < c.lines; ++i) {
      const std::string confidence = i < c.low ? "0.1" : (c.with_confidence ? "0.5" : "NULL");
      exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, confidence) VALUES ('l" + std::to_string(i) +
           "', 'm', 'x', '00:00', " + confidence + ")");
    }
    const auto refusal = outcome::garbled_transcript_message(pool(), "m");
    EXPECT_EQ(refusal.has_value(), c.refused) << c.lines << " lines, " << c.low << " low";
    if (refusal) {
      // The length is the same for three of three lines as for four of five.
      EXPECT_EQ(refusal->size(), 133u);
    }
  }
}

}  // namespace run_control_test
}  // namespace
