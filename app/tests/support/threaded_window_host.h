// A desktop without a display whose main thread is a real thread of its own, as GTK's is: work
// queued with run_on_main runs there, in order, and only there does on_main_thread hold. Window
// work goes through the shell's own main-thread layer, and each piece records whether it ran on
// the main thread, so a test sees any window call that would have touched GTK from elsewhere.
//
//   ThreadedWindowHost windows;
//   h.app().set_window_host(&windows);
//   windows.run([&] { tray::desktop::on_menu_event(h.app(), "settings"); });  // as a menu click
//   windows.settle();
//   EXPECT_EQ(windows.off_main(), std::vector<std::string>{});
//   h.app().set_window_host(nullptr);   // before the host goes
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_thread_host.h"

namespace app_lib::test_support {

class ThreadedWindowHost final : public shell::MainThreadHost {
 public:
  ThreadedWindowHost() : thread_([this] { loop(); }), main_id_(thread_.get_id()) {}
  ~ThreadedWindowHost() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void run_on_main(shell::Task fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_all();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }

  // Runs `fn` on the main thread, as an event of the loop would, and waits for it.
  void run(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    run_on_main([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    finished.wait();
  }

  // Waits until the main thread has run everything queued so far and what that queued in turn.
  void settle() {
    for (int round = 0; round < 100; ++round) {
      run([] {});
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
    }
  }

  std::thread::id main_thread_id() const { return main_id_; }

  // The window work done, in order: "focus main", "hide main", "script main: <text>", ...
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The window work that ran anywhere but on the main thread: must stay empty.
  std::vector<std::string> off_main() const {
    std::lock_guard lock(mutex_);
    return off_main_;
  }
  // Records a call made on some area's own account (a tray icon's, say) the same way.
  void record(std::string call) {
    const bool on_main = on_main_thread();
    std::lock_guard lock(mutex_);
    if (!on_main) off_main_.push_back(call);
    calls_.push_back(std::move(call));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    off_main_.clear();
  }

  // What native_window answers for "main" on the main thread.
  void* native_main = reinterpret_cast<void*>(0x1);

 protected:
  void focus_main_window_now() override { record("focus main"); }
  void hide_window_now(std::string_view label) override { record("hide " + std::string(label)); }
  void evaluate_script_now(std::string_view label, const std::string& script) override {
    record("script " + std::string(label) + ": " + script);
  }
  void exit_now(int code) override { record("exit " + std::to_string(code)); }
  void minimize_window_now(std::string_view label) override { record("minimize " + std::string(label)); }
  std::expected<void, std::string> set_window_theme_now(std::string_view theme) override {
    record("theme " + std::string(theme));
    return {};
  }
  void set_taskbar_visible_now(bool visible) override { record(visible ? "taskbar shown" : "taskbar hidden"); }
  void* native_window_now(std::string_view label) override {
    record("native " + std::string(label));
    return label == "main" ? native_main : nullptr;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      shell::Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<shell::Task> queue_;
  bool ending_ = false;
  std::set<std::string, std::less<>> windows_{"main"};
  std::vector<std::string> calls_;
  std::vector<std::string> off_main_;
  std::thread thread_;
  const std::thread::id main_id_;
};

}  // namespace app_lib::test_support
