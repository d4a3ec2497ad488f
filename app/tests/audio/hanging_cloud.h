// A cloud job on the fake Brisel Cloud that hangs where a cancel test wants it: an upload whose
// answer the service holds back, or a status request it leaves hanging. The job's polls run on a
// manual clock.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "sync/clock.h"

namespace app_lib::audio::test {

enum class Hang { Upload, Status };

inline const char* hang_name(Hang where) { return where == Hang::Upload ? "the upload hangs" : "a status request hangs"; }

// Scripts the service so that the next job "job-1" hangs at `where`.
inline void hang_at(brisel_core::test_support::FakeCloud& service, Hang where) {
  if (where == Hang::Upload) {
    service.hold_uploads();
    return;
  }
  service.release_uploads();
  service.reply("GET", "/v1/jobs/job-1",
                {.body = nlohmann::json{{"status", "transcribing"}, {"transcribedUntil", 0}}.dump(), .delay = std::chrono::minutes(10)});
}

// Waits until the running job hangs there (moving the clock on to its first poll for a status
// request); false when it does not within a minute.
inline bool reaches_the_hang(brisel_core::test_support::FakeCloud& service, brisel_core::sync::ManualClock& clock, Hang where) {
  if (where == Hang::Upload) return test_support::eventually([&] { return service.held_uploads() == 1; }, std::chrono::seconds(60));
  if (!clock.await_waiters(1, std::chrono::seconds(60))) return false;
  clock.advance(std::chrono::seconds(3));
  return test_support::eventually([&] { return !service.requests_to("GET", "/v1/jobs/job-1").empty(); }, std::chrono::seconds(60));
}

// Lets a job that did not end as the test expected still end before the test does: the service
// answers and goes away, and the polls' waits pass while `running()` says so.
inline void end_what_hangs(brisel_core::test_support::FakeCloud& service, brisel_core::sync::ManualClock& clock,
                           const std::function<bool()>& running) {
  service.release_uploads();
  service.stop();
  const bool ended = test_support::eventually(
      [&] {
        if (!running()) return true;
        clock.advance(std::chrono::seconds(3));
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10));
  EXPECT_TRUE(ended) << "the job went on after its service went away";
}

}  // namespace app_lib::audio::test
