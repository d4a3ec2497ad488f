// A scripted stand-in for the vendrel child (fake_vendrel.py) in a private folder: what it was
// sent, how often it started, and the gates that hold its answers.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace summary_test {

class FakeVendrelFolder {
 public:
  FakeVendrelFolder() { ::setenv("FAKE_VENDREL_DIR", dir_.path().c_str(), 1); }
  ~FakeVendrelFolder() { ::unsetenv("FAKE_VENDREL_DIR"); }

  static std::string program() { return BRISEL_FAKE_VENDREL; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // "<pid> <type>" for every line the children read, in order.
  std::vector<std::string> journal() const { return lines("journal"); }
  // The process numbers of the children started so far.
  std::vector<int> starts() const {
    std::vector<int> pids;
    for (const auto& line : lines("starts")) pids.push_back(std::stoi(line));
    return pids;
  }
  // Lets a generation held with [hold:NAME] answer.
  void release(const std::string& name) const { std::ofstream(dir_.path() / name) << "go"; }
  void kill_last_child() const { ::kill(starts().back(), SIGKILL); }

  // Waits, in real time, until the journal holds `entry` ("<type>" of any child) `count` times.
  bool await_journal(const std::string& type, std::size_t count = 1) const {
    return app_lib::test_support::eventually([&] {
      std::size_t n = 0;
      for (const auto& line : journal()) n += line.ends_with(" " + type);
      return n >= count;
    });
  }

 private:
  std::vector<std::string> lines(const char* name) const {
    std::ifstream in(dir_.path() / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  brisel_core::test_support::ScratchDir dir_;
};

}  // namespace summary_test
