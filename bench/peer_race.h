// What the transfer benches share: our side and a peer program (curl, sha256sum) moving the same
// bytes to or from the same fake service, run in alternating order each iteration, and the
// figure per iteration the peer's time over ours, i.e. our throughput as a share of the peer's.
//
//   std::vector<double> shares;
//   void BM_Download(benchmark::State& state) { bench::race(state, shares, {"engine", run_engine}, {"curl", run_curl}, 200.0); }
//   int main(int argc, char** argv) {
//     return bench::run_race_bench(argc, argv, "download/engine_vs_curl", BM_Download, 8, fixture, "Download ...", shares);
//   }
#pragma once

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quantile.h"

namespace bench {

// The seconds `work` takes.
inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the program `args` (found on PATH) and waits for it, its output dropped when `quiet`; a
// program that fails ends the bench, since its figure would mean nothing.
inline void run_program(std::vector<std::string> args, bool quiet = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (quiet && !std::freopen("/dev/null", "w", stdout)) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::abort();
  }
}

// One side of a race: its counter's name ("<name>_MBps") and one run, giving its seconds.
struct Side {
  std::string name;
  std::function<double()> run;
};

// Each iteration runs both sides, ours first in every other one; ours is the iteration's time,
// and the peer's time over ours goes into `shares` (emptied first: only the measured run counts,
// not the warm-up).
inline void race(benchmark::State& state, std::vector<double>& shares, const Side& ours, const Side& peer, double megabytes) {
  shares.clear();
  bool ours_first = true;
  for (auto _ : state) {
    double ours_s = 0, peer_s = 0;
    if (ours_first) {
      ours_s = ours.run();
      peer_s = peer.run();
    } else {
      peer_s = peer.run();
      ours_s = ours.run();
    }
    ours_first = !ours_first;
    state.SetIterationTime(ours_s);
    shares.push_back(peer_s / ours_s);
    state.counters[ours.name + "_MBps"] = megabytes / ours_s;
    state.counters[peer.name + "_MBps"] = megabytes / peer_s;
  }
}

// "<what> (<n> runs): median ..., quartiles ..., range ..." when there are shares.
inline void print_shares(const std::string& what, const std::vector<double>& shares) {
  if (shares.empty()) return;
  std::printf("%s (%zu runs): median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f\n", what.c_str(), shares.size(), quantile(shares, 0.5),
              quantile(shares, 0.25), quantile(shares, 0.75), quantile(shares, 0.0), quantile(shares, 1.0));
}

// A race bench's whole run: `bench` registered as `name` with manual time over `iterations`,
// `prepare` (the fixture, outside every timing) before the first, and the shares printed as
// `what` after the last.
inline int run_race_bench(int argc, char** argv, const char* name, void (*bench)(benchmark::State&), int iterations,
                          const std::function<void()>& prepare, const std::string& what, const std::vector<double>& shares) {
  benchmark::RegisterBenchmark(name, bench)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  prepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_shares(what, shares);
  return 0;
}

}  // namespace bench
