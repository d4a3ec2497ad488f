// The local HTTP API server alone, for the load test (local_api_bench.py): a migrated database in
// the given folder with `meetings` meetings of `lines` lines each, a stored key, and the server on
// a port the system picks, its rate limit as given. Prints "port N" and "key K", then serves until
// its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "database/manager.h"
#include "database/repositories/local_api_settings.h"
#include "local_api/auth.h"
#include "local_api/state.h"
#include "shell/runtime.h"

namespace {

// Setup runs strictly before serving: the database is opened and filled in a single transaction,
// the hash of a fresh key is stored, and only then does the server start on the same pool. A
// failure in any of these steps ends the process with code 1 before the port and key are printed,
// so a reader that sees them has a server ready for requests.
bool fill(brisel_core::database::Pool& pool, int meetings, int lines) {
  auto conn = pool.acquire();
  if (!conn) return false;
  return static_cast<bool>((*conn)->transaction([&](brisel_core::database::Connection& tx) -> brisel_core::database::DbResult<void> {
    for (int m = 0; m < meetings; ++m) {
      const std::string id = "m-" + std::to_string(m);
      char created[40];
      // One meeting a minute: m = 1500 gives day 2, 01:00. The day wraps after 28, so it is valid
      // in any month, and times repeat from m = 40320 on.
      std::snprintf(created, sizeof created, "2026-07-%02dT%02d:%02d:00+00:00", 1 + m / 1440 % 28, m / 60 % 24, m % 60);
      auto made = tx.execute(
          "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, platform) VALUES (?, ?, ?, ?, ?, 'zoom')",
          {id, "Weekly planning " + std::to_string(m), std::string(created), std::string(created), "/home/user/Brisel/" + id});
      if (!made) return std::unexpected(made.error());
      for (int l = 0; l < lines; ++l) {
        auto line = tx.execute(
            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) "
            "VALUES (?, ?, ?, '00:00', ?, ?, 2.0)",
            {id + "-" + std::to_string(l), id, std::string("A sentence that somebody said in the meeting, line ") + std::to_string(l),
             l * 2.0, l * 2.0 + 2.0});
        if (!line) return std::unexpected(line.error());
      }
    }
    return {};
  }));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <folder> <meetings> <lines> <max requests> <window seconds>\n", argv[0]);
    return 2;
  }
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(argv[1]);
  if (!manager || !fill(*(*manager)->pool(), std::stoi(argv[2]), std::stoi(argv[3]))) {
    std::fprintf(stderr, "cannot prepare the database\n");
    return 1;
  }
  const std::string key = app_lib::local_api::auth::generate_api_key();
  using brisel_core::database::repositories::local_api_settings::LocalApiSettingsRepository;
  // The database gets only the hash; the plain key lives in this process and goes out on standard
  // output.
  if (!LocalApiSettingsRepository::set_hashed_key(*(*manager)->pool(), app_lib::local_api::auth::hash_api_key(key))) return 1;

  app_lib::local_api::server::ServerOptions options;
  options.rate_limit.max_requests = static_cast<std::uint32_t>(std::stoul(argv[4]));
  options.rate_limit.window_secs = std::stoull(argv[5]);
  app_lib::shell::Runtime runtime;
  app_lib::local_api::state::LocalApiRuntimeState slot(options);
  // Port 0 asks the system for a free port, so the real number has to be read back from the slot
  // afterwards.
  if (auto started = slot.start(runtime, (*manager)->pool(), 0); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("port %u\nkey %s\n", static_cast<unsigned>(*slot.running_port()), key.c_str());
  // Standard output to a pipe is fully buffered; without the flush the load test would wait for
  // the port while this process waits for its input.
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  // Teardown reverses the setup: the server stops before the runtime it was started with, and the
  // database goes last.
  slot.stop();
  runtime.shutdown();
  (*manager)->cleanup();
  return 0;
}
