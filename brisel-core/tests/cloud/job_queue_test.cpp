// The claim and cancel flag of a meeting's cloud job, and the pieces of a job that need no
// service: its request, its failure texts and the predicates the resume pass decides by.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "cloud/queue.h"

namespace {
namespace job_queue_test {

using namespace brisel_core::cloud;
using jobs::FlightGuard;
using processing::CloudError;

TEST(FlightGuard, OneClaimPerMeetingWithItsOwnCancelFlag) {
  // With no claim there is nothing to cancel, and the request says so.
  EXPECT_FALSE(jobs::request_cancel("fg-1"));
  {
    auto claim = FlightGuard::begin("fg-1");
    ASSERT_TRUE(claim);
    EXPECT_FALSE(FlightGuard::begin("fg-1"));
    // The temporary is destroyed at the end of this statement, so the check on the next line
    // already finds the meeting free. It also shows that claims on different meetings do not block
    // each other.
    EXPECT_TRUE(FlightGuard::begin("fg-2"));  // made and let go at once
    EXPECT_FALSE(jobs::is_in_flight("fg-2"));
    EXPECT_TRUE(jobs::is_in_flight("fg-1"));

    // The returned function reads the claim's flag at each call, so the same function turns from
    // false to true once a cancel is requested.
    auto cancelled = jobs::flag_cancelled(claim->flag());
    EXPECT_FALSE(cancelled());
    EXPECT_TRUE(jobs::request_cancel("fg-1"));
    // A second request is also true: the answer tells whether a claim exists, not whether the flag
    // changed.
    EXPECT_TRUE(jobs::request_cancel("fg-1"));
    EXPECT_TRUE(cancelled());

    // Moving the claim into a task keeps it; only the last holder lets go.
    FlightGuard moved(std::move(*claim));
    // This destroys the claim that was moved from. It must not free the meeting, or a second job
    // could start while the task holding the moved claim still runs.
    claim.reset();
    EXPECT_TRUE(jobs::is_in_flight("fg-1"));
  }
  // The moved claim ended with the block above, and the name is free again.
  EXPECT_FALSE(jobs::is_in_flight("fg-1"));
  EXPECT_FALSE(jobs::request_cancel("fg-1"));
  // A new claim starts with a clear flag.
  auto again = FlightGuard::begin("fg-1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->flag()->load());
}

TEST(FlightGuard, ConcurrentClaimsOfOneMeetingGiveOneWinner) {
  // One round could pass by luck of timing, so the race is run 50 times.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    // Winning claims are kept here until all threads have ended. If a winner let go at once, a
    // later thread could claim the meeting too, and two winners would prove nothing. Each thread
    // writes only its own slot, so no lock is needed.
    std::vector<std::optional<FlightGuard>> held(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < held.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (auto claim = FlightGuard::begin("fg-race")) {
          held[i].emplace(std::move(*claim));
          ++winners;
        }
      });
    }
    // The threads spin until this is set, which lets them claim at nearly the same moment and not
    // in the order they were started.
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
  // Each round's claims are destroyed at its end, which also frees the name for the next round.
  EXPECT_FALSE(jobs::is_in_flight("fg-race"));
}

TEST(JobRequest, MarkersLanguagesSummaryAndSource) {
  // Seconds become whole milliseconds, 1.25 giving 1250. What does not fit an unsigned number is
  // held at an end: negative values and NaN become 0, and 1e300 becomes the largest value.
  EXPECT_EQ(jobs::marker_ms(-2.5), 0u);
  EXPECT_EQ(jobs::marker_ms(0), 0u);
  EXPECT_EQ(jobs::marker_ms(1.25), 1250u);
  EXPECT_EQ(jobs::marker_ms(std::nan("")), 0u);
  EXPECT_EQ(jobs::marker_ms(1e300), std::numeric_limits<std::uint64_t>::max());

  for (std::optional<std::string> automatic : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("auto"),
                                               std::optional<std::string>("auto-translate")}) {
    // All four stand for automatic detection and come back as none; the request then writes none
    // as "auto".
    EXPECT_EQ(jobs::language_for_job(automatic), std::nullopt) << automatic.value_or("<none>");
    EXPECT_EQ(jobs::build_job_request({.language = jobs::language_for_job(automatic)}).language, "auto");
  }
  // The comparison is case-sensitive, so "Auto" passes through as if it named a language.
  EXPECT_EQ(jobs::language_for_job("Auto"), "Auto");
  EXPECT_EQ(jobs::build_job_request({.language = jobs::language_for_job("da")}).language, "da");

  EXPECT_FALSE(jobs::build_job_request({.summary_language = "  \t"}).summary_language);
  EXPECT_FALSE(jobs::build_job_request({.summary_language = ""}).summary_language);
  // Blanks only decide whether a summary language was given. One that counts is passed on
  // untrimmed.
  EXPECT_EQ(jobs::build_job_request({.summary_language = " da "}).summary_language, " da ");

  EXPECT_EQ(jobs::build_job_request({.from_watch = true}).source, "watch");
  EXPECT_EQ(jobs::build_job_request({.from_watch = false}).source, "mac");

  auto full = jobs::build_job_request({.vocabulary = {"Brisel"}, .markers_ms = {0, 1250}});
  // The marker at 0 is kept, and a summary language that was not given leaves no member behind.
  EXPECT_EQ(full.to_json_text(), R"({"language":"auto","vocabulary":["Brisel"],"markersMs":[0,1250],"source":"mac"})");
}

TEST(JobFailure, TextsEndWithTheSavedSentence) {
  const std::string tail = " The recording is saved on this device. Trying again sends the whole recording again.";
  struct Case {
    CloudError error;
    std::string head;
  };
  // The service's text is trimmed before it goes into the brackets. Not available and not signed
  // in read the same to the user, while a refused sign-in has a sentence of its own.
  const Case cases[] = {
      {CloudError::not_available(), "Brisel Cloud is not connected."},
      {CloudError::not_signed_in(), "Brisel Cloud is not connected."},
      {CloudError::cancelled(), "Cancelled."},
      {CloudError::service("  HTTP 500 \n"), "Brisel Cloud could not process the recording (HTTP 500)."},
      {CloudError::capacity(), CloudError::capacity().display()},
      {CloudError::sign_in(), "Sign in to use Brisel Cloud"},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::failure_reason(c.error), c.head + tail);
}

TEST(JobFailure, UnreachableAndGone) {
  EXPECT_TRUE(jobs::is_unreachable(CloudError::unreachable("timed out")));
  // The text of an unreachable error is the same as the service error's below, so only the kind of
  // the error can tell them apart.
  EXPECT_EQ(CloudError::unreachable("timed out").text(), "Could not reach Brisel Cloud: timed out");
  EXPECT_FALSE(jobs::is_unreachable(CloudError::service("HTTP 502")));
  // An answer is never a network failure, even in the same words.
  EXPECT_FALSE(jobs::is_unreachable(CloudError::service("Could not reach Brisel Cloud: timed out")));
  EXPECT_FALSE(jobs::is_unreachable(CloudError::cancelled()));

  // A service error is judged by its words, whatever their case. These cover status codes as well
  // as phrases.
  for (const char* gone : {"HTTP 404", "http 410", "No Such Job", "Job NOT FOUND", "Gone", "link expired", "no longer kept"}) {
    EXPECT_TRUE(jobs::is_gone(CloudError::service(gone))) << gone;
  }
  EXPECT_FALSE(jobs::is_gone(CloudError::service("HTTP 500")));
  // Other kinds of error are never taken as a job that is gone.
  EXPECT_FALSE(jobs::is_gone(CloudError::sign_in()));
  EXPECT_FALSE(jobs::is_gone(CloudError::cancelled()));
}

TEST(JobFailure, AgeInWholeHours) {
  using namespace std::chrono;
  // Noon UTC on 17 December 2026, which each age below is counted back from.
  const auto now = sys_days(2026y / 12 / 17) + 12h;
  EXPECT_EQ(jobs::age_hours("2026-12-17T10:30:00Z", now), 1);
  EXPECT_EQ(jobs::age_hours("2026-12-17T11:01:00+00:00", now), 0);
  // Three days and one hour make 73. One minute less is 72 h 59 min, and the started hour is
  // dropped.
  EXPECT_EQ(jobs::age_hours("2026-12-14T11:00:00Z", now), 73);
  EXPECT_EQ(jobs::age_hours("2026-12-14T11:01:00Z", now), 72);  // 72 h 59 min
  // 13:00 at +02:00 is 11:00 UTC, one hour before noon.
  EXPECT_EQ(jobs::age_hours("2026-12-17T13:00:00+02:00", now), 1);  // offsets count
  // A time that cannot be read counts as age 0, so such a row looks new and not old.
  EXPECT_EQ(jobs::age_hours("yesterday", now), 0);
  // A time ahead of the clock must not come out as a positive age.
  EXPECT_LE(jobs::age_hours("2026-12-18T12:00:00Z", now), 0);
}

}  // namespace job_queue_test
}  // namespace
