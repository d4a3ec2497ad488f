// The moment search of Home: the lines of every kept transcript whose words (as corrected) hold
// a query, newest meeting first and in spoken order within a meeting.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::sessions::moments {

inline constexpr std::size_t kMomentLimit = 100;

struct Moment {
  std::string meeting_id;
  std::string title;
  database::DateTimeUtc started_at{};  // the meeting's start, else its creation
  std::string line_id;
  std::optional<double> t;  // seconds into the recording
  std::string text;         // the correction's, else the line's
  std::optional<std::string> speaker;
  std::optional<std::string> tag;

  // {"meetingId","title","startedAt","lineId","t","text","speaker","tag"}; "startedAt" in RFC 3339
  // with "+00:00".
  void write_json(std::string& out) const;
};

// At most `limit` lines whose corrected text contains `query` (trimmed; ASCII letters in any case;
// "%" and "_" match only themselves), whose corrected speaker's name and meeting's tag equal
// `speaker` and `tag` when given (ASCII letters in any case; an empty text is a filter too), and
// whose meeting time lies in [from, to) where those parse as RFC 3339. A blank query reads
// nothing. Fails with the database error.
database::DbResult<std::vector<Moment>> search_moments(database::Pool& pool, std::string_view query,
                                                       const std::optional<std::string>& speaker, const std::optional<std::string>& tag,
                                                       const std::optional<std::string>& from, const std::optional<std::string>& to,
                                                       std::size_t limit = kMomentLimit);

}  // namespace brisel_core::sessions::moments
