// Unpacking a downloaded tar archive into a folder of our own, refusing anything that would land
// or point outside it. Used for the speaker-separation model archive and the program's updates.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace app_lib::tar_unpack {

struct Options {
  // Every compression libarchive reads; otherwise bzip2 only.
  bool any_compression = false;
  // Keeps the entries' modes and times (program files must stay executable).
  bool keep_modes_and_times = false;
  // Put before libarchive's own text when the archive cannot be read.
  std::string unreadable_prefix;
  // The refusal of an entry named `name` that leads outside the folder (`link` says whether it is
  // the entry's link that does), and of one that is neither a file, a folder nor a link.
  std::function<std::string(const std::string& name, bool link)> outside;
  std::function<std::string(const std::string& name)> not_a_file;
  // When not empty, only these entries are written, each a plain file of at most its bytes (by
  // its name in the archive, its parts joined by "/" without "." parts); every other entry is
  // checked as above and passed over.
  std::map<std::string, std::uint64_t> only{};
  // The bytes of all entries together, written or passed over, and the number of entries; zero:
  // no bound.
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_entries = 0;
  // The refusal once a bound is passed, from what was passed ("its entry \"a/b\" holds more
  // than 67108864 bytes").
  std::function<std::string(const std::string& what)> too_large = [](const std::string& what) { return "The archive is too large: " + what; };
};

// Unpacks the whole archive into `root`, an existing, empty folder given with its links resolved.
// Refuses, before it is written, an entry whose name is absolute or climbs with "..", a link
// (symbolic or hard) whose target does not stay inside `root` by its text alone, and anything that
// is not a file, a folder or a link; on top of those checks the disk writer refuses ".." and
// writing through a link on disk. The root entry itself ("." or "./") is skipped. The moment an
// entry, the whole or the count passes its bound the unpacking stops, before more is read, and
// the entry it was writing is removed; the rest of what it wrote is the caller's to remove (the
// folder it gave).
std::expected<void, std::string> unpack(const std::filesystem::path& archive_file, const std::filesystem::path& root,
                                        const Options& options);

}  // namespace app_lib::tar_unpack
