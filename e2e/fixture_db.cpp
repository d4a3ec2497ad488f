// Creates the application's database, with every migration applied, in the data folder given as
// the only argument, so an end-to-end test can fill it and start brisel on it.
#include <cstdio>

#include "database/manager.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
    return 2;
  }
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(argv[1]);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().display().c_str());
    return 1;
  }
  (*manager)->cleanup();
  return 0;
}
