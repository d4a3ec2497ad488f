// Files that other programs and later runs read: written whole to a temporary file in the same
// folder and put in place by a rename, so that a reader, or a recovery after a crash, finds either
// the old or the new file and never a part of one; and flushed to the disk in an order that keeps
// that true across a power cut.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace brisel_core::recording::atomic_file {

// Whether putting a file in place may replace a file of that name.
enum class Replace { Allowed, Never };

// Puts the finished file `from` in place as `to`, so that after a power cut `to` is what it was or
// the whole of `from`: `from` is flushed to the disk, renamed, and `to`'s folder flushed after the
// rename. Until this answers success nothing that `to` stands for may be deleted. With
// Replace::Never an existing `to` fails with EEXIST. An error after the rename leaves `to` in
// place but not known to be on the disk.
std::expected<void, std::error_code> put_in_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                                  Replace replace = Replace::Allowed);

// The same for names relative to folders held open: `from_folder` and `to_folder` are directory
// file descriptors (or AT_FDCWD), `from` and `to` names below them. The folder flushed after the
// rename is `to_folder` itself when `to` is a plain name.
std::expected<void, std::error_code> put_in_place_at(int from_folder, const std::filesystem::path& from, int to_folder,
                                                     const std::filesystem::path& to, Replace replace = Replace::Allowed);

// Flushes a file that is already in place, with the folder that names it: for what was written
// under its own name (a copy, a file a child program wrote), before what it replaces is deleted.
std::expected<void, std::error_code> flush_in_place(const std::filesystem::path& file);

// Flushes a folder's entries (names made, renamed or removed in it) to the disk.
std::expected<void, std::error_code> flush_folder(const std::filesystem::path& folder);
std::expected<void, std::error_code> flush_folder_at(int folder);

// Copies `from` byte for byte to `to` (replacing it) through a temporary name beside `to`, put in
// place as above. A failed copy leaves no temporary file.
std::expected<void, std::error_code> copy_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `text` to `temporary` (replacing it), not yet flushed: put_in_place flushes it. The error
// is the system's reason; a failed write removes the file.
std::expected<void, std::string> write_temporary(const std::filesystem::path& temporary, std::string_view text);

// Writes `text` to `temporary` (replacing it) and puts it in place as `file`. Both must lie in
// one folder. The error is the system's reason; a failed write removes the temporary file.
std::expected<void, std::string> write_via(const std::filesystem::path& file, const std::filesystem::path& temporary,
                                           std::string_view text);

// A temporary name beside `file` that no other writer uses: "." + its name + "." + 16 random
// hexadecimal digits + ".tmp".
std::filesystem::path unique_temporary_for(const std::filesystem::path& file);

// A file handed to the user or another program (a delivered export, a file taken in): written
// under a temporary name in the folder it is for, then put in place under the first of its names
// that is free there. Nothing that is at a name, or comes there meanwhile, is ever replaced, and
// no name the file is opened by ever shows part of it: a kill or a power cut during the writing
// leaves at most the hidden temporary file. A file not put in place is removed with the object.
class PendingFile {
 public:
  // A new, empty temporary file in `folder` named after `name` (hidden, ending ".partial"), made
  // with `mode`. Fails with the system's reason.
  static std::expected<PendingFile, std::error_code> create(const std::filesystem::path& folder, const std::string& name, mode_t mode = 0644);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  const std::filesystem::path& temporary() const { return temporary_; }
  // Appends all of `bytes`.
  std::expected<void, std::error_code> write(std::string_view bytes);

  // Flushes the file to the disk and gives it the first free name of `name_for(0)`,
  // `name_for(1)`, ... in its folder (an empty name ends the list: then the file is put nowhere
  // and EEXIST is answered), then flushes the folder. The path it was put at.
  std::expected<std::filesystem::path, std::error_code> place(const std::function<std::string(std::uint64_t)>& name_for);

 private:
  PendingFile(int fd, std::filesystem::path folder, std::filesystem::path temporary)
      : fd_(fd), folder_(std::move(folder)), temporary_(std::move(temporary)) {}
  int fd_ = -1;
  std::filesystem::path folder_;
  std::filesystem::path temporary_;
  bool placed_ = false;
};

}  // namespace brisel_core::recording::atomic_file
