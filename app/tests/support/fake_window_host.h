// A desktop without a display: records what the back end asks of the windows. Main-thread work
// runs at once on the calling thread, which counts as the main thread.
//
//   FakeWindowHost windows;
//   h.app().set_window_host(&windows);   // and set_window_host(nullptr) before it goes
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::test_support {

// Keeps the set of open windows, which starts with "main" alone, and appends a line of text to one
// list for the calls it records, which a test reads back through calls(). Operations that need an
// existing window ask has_window first, so a label that was closed or never created gives an error
// or false and leaves no line. Both sets and the list share one mutex.
class FakeWindowHost final : public shell::WindowHost {
 public:
  // The task has finished when this returns, so work queued from inside a task runs nested in it,
  // not after it. No lock is held here, so the task may call back into the host.
  void run_on_main(shell::Task fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  void focus_main_window() override { record("focus main"); }
  std::expected<void, std::string> hide_window(std::string_view label) override {
    if (!has_window(label)) return std::unexpected(std::string("no window"));
    record("hide " + std::string(label));
    return {};
  }
  bool evaluate_script(std::string_view label, std::string script) override {
    if (!has_window(label)) return false;
    record("script " + std::string(label) + ": " + script);
    return true;
  }
  void exit(int code) override { record("exit " + std::to_string(code)); }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  std::expected<void, std::string> minimize_window(std::string_view label) override {
    if (!has_window(label)) return std::unexpected(std::string("no window"));
    record("minimize " + std::string(label));
    return {};
  }
  std::expected<void, std::string> set_window_theme(std::string_view label, std::string_view theme) override {
    if (!has_window(label)) return std::unexpected(std::string("no window"));
    // The label is checked but left out of the line, so a test can't tell from it which window was
    // themed.
    record("theme " + std::string(theme));
    return {};
  }
  std::expected<void, std::string> set_taskbar_visible(bool visible) override {
    record(visible ? "taskbar shown" : "taskbar hidden");
    return {};
  }
  std::expected<bool, std::string> is_window_visible(std::string_view label) const override {
    if (!has_window(label)) return std::unexpected(std::string("no window"));
    // Taken only after has_window has released it: the mutex is not recursive, so locking before
    // that call would deadlock.
    std::lock_guard lock(mutex_);
    return !hidden_.contains(std::string(label));
  }
  void* native_window(std::string_view label) override { return label == "main" && has_window(label) ? native_main : nullptr; }
  std::expected<void, std::string> create_window(const context::WindowConfig& config, std::optional<shell::WindowPoint> at) override {
    {
      // The scope ends before record, which locks the same mutex. A label that is already open is
      // accepted and recorded again.
      std::lock_guard lock(mutex_);
      windows_.insert(std::string(config.label));
    }
    record("create " + std::string(config.label) + (at ? " at " + std::to_string(at->x) + "," + std::to_string(at->y) : std::string()));
    return {};
  }
  std::optional<shell::MonitorInfo> primary_monitor() override { return monitor; }
  std::expected<void, std::string> show_window(std::string_view label) override {
    if (!has_window(label)) return std::unexpected(std::string("no window"));
    // Only recorded: is_window_visible answers from set_hidden alone, so showing or hiding a
    // window doesn't change it.
    record("show " + std::string(label));
    return {};
  }
  // The rounded rectangles are ignored; only the area's position and size reach the line.
  std::expected<void, std::string> set_input_area(std::string_view label, shell::WindowRect area, const std::vector<shell::RoundedRect>&) override {
    if (!has_window(label)) return std::unexpected(std::string("no window"));
    record("input " + std::string(label) + " " + std::to_string(area.x) + "," + std::to_string(area.y) + " " + std::to_string(area.width) +
           "x" + std::to_string(area.height));
    return {};
  }

  // What native_window answers for "main" (a GtkWindow* in tests with a display).
  void* native_main = nullptr;
  // What primary_monitor answers.
  std::optional<shell::MonitorInfo> monitor;

  // What is_window_visible answers for the window (shown unless set hidden).
  void set_hidden(const std::string& label, bool hidden) {
    std::lock_guard lock(mutex_);
    if (hidden) hidden_.insert(label);
    else hidden_.erase(label);
  }
  // Records nothing and keeps any hidden mark, so the label still reads as hidden if it is created
  // again.
  void close_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Forgets the recorded lines only; open windows and hidden marks stay.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // Locks for itself, so a caller must not hold the mutex.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> windows_{"main"};
  std::set<std::string, std::less<>> hidden_;
  std::vector<std::string> calls_;
};

}  // namespace app_lib::test_support
