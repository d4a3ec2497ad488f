// What the search of the lines knows of every meeting (its title, tag and start), kept from one
// search to the next for as long as the library's meetings stay as they were. The library says
// when they change: every write of a meeting's id, title, creation time, start or tag, and every
// meeting added or removed, gives `meetings_mark` a new random mark (its own triggers, whichever
// connection, program or path writes). A search reads that one row and reads every meeting again
// only when the mark is not the one its kept view was read under.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/pool.h"

namespace brisel_core::home {

// Keys of text found by a view of text, so that a scan's rows are looked up without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

struct MeetingFacts {
  std::string title;
  std::optional<std::string> tag;  // as stored
  // The start the order and the bounds go by: `started_at` when it reads as RFC 3339, else
  // `created_at`. A creation time that does not read fails a search only when a match needs it.
  database::DbResult<database::DateTimeUtc> instant;
};

// Every meeting as one read found them; never changed once made, so searches at once share it.
class MeetingsView {
 public:
  using Entry = TextMap<MeetingFacts>::value_type;

  static database::DbResult<std::shared_ptr<const MeetingsView>> read(database::Connection& conn);

  // The meeting of that id, or null.
  const Entry* find(std::string_view id) const;
  // Every meeting, newest first; those whose start does not read come first, since a match of
  // theirs fails the search.
  const std::vector<const Entry*>& newest_first() const { return order_; }

 private:
  TextMap<MeetingFacts> meetings_;
  std::vector<const Entry*> order_;  // into meetings_, whose nodes stay where they are
};

// One application's kept view. Any thread may ask; a search holds the view it was given for as
// long as it needs it, whatever is kept after.
class MeetingsSeen {
 public:
  // The meetings as the library holds them now: the kept view when the library's mark is still
  // the one it was read under, else a fresh read (kept for the searches after). Where the mark
  // cannot be read, every meeting is read and nothing is kept.
  database::DbResult<std::shared_ptr<const MeetingsView>> now(database::Connection& conn);

 private:
  std::mutex mutex_;
  std::optional<std::string> mark_;
  std::shared_ptr<const MeetingsView> view_;
};

}  // namespace brisel_core::home
