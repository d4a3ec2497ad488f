// A command harness with the summary commands on a real database file, an in-memory key store, a
// fake OpenAI-compatible endpoint on 127.0.0.1 stored as the custom endpoint, and helpers to read
// rows and count events. The fake model answers by the kind of call it gets (report, translation,
// normalisation) and records each call.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/manager.h"
#include "secrets/secret_store.h"
#include "database/state.h"
#include "summary/commands.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"

namespace summary_test {

using app_lib::test_support::CommandHarness;
using nlohmann::json;

inline const std::string kReport = "# Budget review\n\n## Summary\n\nThe team agreed the budget.\n\n## Action Items\n\n- Ann sends the sheet\n";
inline const std::string kDanish = "# Budgetgennemgang\n\n## Resumé\n\nHoldet godkendte budgettet.\n";

class FakeModel {
 public:
  FakeModel()
      : server_([this](httplib::Server& s) {
          s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = json::parse(req.body);
            const std::string system = body["messages"][0]["content"];
            const std::string user = body["messages"][1]["content"];
            std::string kind = "report";
            if (system.find("precise translator") != std::string::npos) kind = "translate";
            if (system.find("English Markdown editor") != std::string::npos) kind = "normalize";
            {
              std::lock_guard lock(mutex_);
              calls_.push_back(kind);
            }
            // A transcript that asks for it keeps its caller waiting until the server stops or is released.
            if (user.find("SLOW") != std::string::npos) {
              for (int i = 0; i < 1200 && !released_.load() && !server_.stopping(); ++i) server_.pause(std::chrono::milliseconds(50));
            }
            std::string content = kind == "translate" ? kDanish : kReport;
            {
              std::lock_guard lock(mutex_);
              if (raw_ && kind == "report") {
                res.status = raw_->first;
                return res.set_content(raw_->second, "application/json");
              }
              if (report_ && kind == "report") content = *report_;
            }
            res.set_content(json{{"choices", {{{"message", {{"content", content}}}}}}}.dump(), "application/json");
          });
        }) {}

  std::string endpoint() const { return server_.url("/v1"); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  void release() { released_ = true; }
  // What report calls answer from now on, in place of kReport.
  void answer_reports_with(std::string content) {
    std::lock_guard lock(mutex_);
    report_ = std::move(content);
    raw_.reset();
  }
  // What report calls answer from now on: this status and these bytes as the whole body.
  void answer_reports_raw(int status, std::string body) {
    std::lock_guard lock(mutex_);
    raw_ = std::pair{status, std::move(body)};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> report_;
  std::optional<std::pair<int, std::string>> raw_;
  std::atomic<bool> released_{false};
  brisel_core::test_support::FakeHttpServer server_;
};

class OutcomeFixture : public ::testing::Test {
 public:
  OutcomeFixture() : h(app_lib::summary::commands::register_commands) {
    db = h.open_database();
    if (!db) throw std::runtime_error("the database did not open");
    h.use_memory_secrets();
    exec("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) VALUES ('1', 'custom-openai', 'm', 'large-v3', '" +
         json{{"endpoint", model.endpoint()}, {"model", "m"}, {"maxTokens", -1}}.dump() + "')");
  }

  void exec(const std::string& sql) {
    auto conn = db->pool()->acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_script(sql);
    ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
  }

  void add_meeting(const std::string& id, const std::string& title = "Untitled", const std::string& folder = "") {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('" + id + "', '" + title +
         "', '2025-03-04T09:15:02+00:00', '2025-03-04T09:15:02+00:00', " + (folder.empty() ? "NULL" : "'" + folder + "'") + ")");
  }

  // One text column of one row, or "<null>" / "<none>".
  std::string text(const std::string& sql) {
    auto conn = db->pool()->acquire();
    auto row = (*conn)->fetch_optional<std::optional<std::string>>(sql, {}, [](const brisel_core::database::Row& r) {
      return r.optional_text("v");
    });
    if (!row) return "<error " + row.error().display() + ">";
    if (!*row) return "<none>";
    return **row ? ***row : "<null>";
  }

  json ok(std::string_view name, json args) {
    auto reply = h.call(name, std::move(args));
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? *reply : json();
  }
  std::string fails(std::string_view name, json args) {
    auto reply = h.call(name, std::move(args));
    EXPECT_FALSE(reply) << name << " answered " << (reply ? reply->dump() : "");
    return reply ? std::string() : reply.error().get<std::string>();
  }

  // The events named `name` for the meeting.
  std::vector<json> events(const std::string& name, const std::string& meeting) {
    std::vector<json> out;
    for (const auto& e : h.events()) {
      if (e.name == name && e.payload.value("meetingId", "") == meeting) out.push_back(e.payload);
    }
    return out;
  }
  // Waits until the meeting has `count` events named `name`.
  bool wait_events(const std::string& name, const std::string& meeting, std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return app_lib::test_support::eventually([&] { return events(name, meeting).size() >= count; }, timeout);
  }

  FakeModel model;
  CommandHarness h;
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
};

inline const std::string kTranscript =
    "[00:00] Ann: Good morning everyone, let us go through the budget for the next quarter together.\n"
    "[00:12] Bob: I think the travel costs are too high and we should cut them before we agree on anything.\n"
    "[00:30] Ann: Agreed, I will send the updated spreadsheet to the whole team by Friday afternoon.";

}  // namespace summary_test
