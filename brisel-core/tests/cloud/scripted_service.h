// A cloud processor in the test's own process: each call answers the next scripted answer (the last
// one repeats), and every call is counted. For the job queue's tests, which need the service's
// answers in a given order and not its wire form.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/processing.h"

namespace brisel_core::test_support {

struct ScriptedService : cloud::processing::CloudProcessor {
  using CloudError = cloud::processing::CloudError;
  mutable std::mutex mutex;
  mutable std::expected<cloud::JobHandle, CloudError> upload = cloud::JobHandle{"job-1"};
  mutable std::deque<std::expected<cloud::JobStatus, CloudError>> statuses;
  mutable std::deque<std::expected<cloud::JobResult, CloudError>> results;
  mutable int uploads = 0, status_calls = 0, result_calls = 0;
  mutable std::vector<std::string> deleted;
  // Runs before each status answer, outside the lock (a test may block there).
  std::function<void()> before_status;

  std::expected<cloud::JobHandle, CloudError> submit(const std::filesystem::path&, const cloud::JobRequest&, const sync::CancelToken*) const override {
    std::lock_guard lock(mutex);
    ++uploads;
    return upload;
  }
  std::expected<cloud::JobStatus, CloudError> status(std::string_view, const sync::CancelToken*) const override {
    if (before_status) before_status();
    std::lock_guard lock(mutex);
    ++status_calls;
    auto answer = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return answer;
  }
  std::expected<cloud::JobResult, CloudError> result(std::string_view, const sync::CancelToken*) const override {
    std::lock_guard lock(mutex);
    ++result_calls;
    auto answer = results.front();
    if (results.size() > 1) results.pop_front();
    return answer;
  }
  std::expected<void, CloudError> delete_job(std::string_view id, const brisel_core::sync::CancelToken* = nullptr) const override {
    std::lock_guard lock(mutex);
    deleted.emplace_back(id);
    return {};
  }
  int statuses_asked() const {
    std::lock_guard lock(mutex);
    return status_calls;
  }
  int uploads_made() const {
    std::lock_guard lock(mutex);
    return uploads;
  }
  std::vector<std::string> deletes() const {
    std::lock_guard lock(mutex);
    return deleted;
  }
  // Replaces the status script.
  void answer_statuses(std::deque<std::expected<cloud::JobStatus, CloudError>> next) {
    std::lock_guard lock(mutex);
    statuses = std::move(next);
  }
};

}  // namespace brisel_core::test_support
