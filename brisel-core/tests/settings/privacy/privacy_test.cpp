// Reading stored times: the three accepted forms, and everything else refused without an error.
#include "settings/privacy/privacy.h"

#include <gtest/gtest.h>

namespace {

using brisel_core::database::to_db_text;
using brisel_core::settings::privacy::parse_ts;

std::string read_text(std::string_view text) {
  const auto instant = parse_ts(text);
  return instant ? to_db_text(*instant) : "<none>";
}

TEST(ParseTs, ThreeFormsAnyOffsetToUtc) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  const Case cases[] = {
      // RFC 3339, with white space around it.
      {" \t2026-03-04T10:20:30Z\n", "2026-03-04T10:20:30+00:00"},
      {"2026-03-04T10:20:30.5-01:30", "2026-03-04T11:50:30.500+00:00"},
      // Date, blank, time, fraction, offset with a colon.
      {"2026-03-04 10:20:30.123+02:00", "2026-03-04T08:20:30.123+00:00"},
      {"2026-03-04 00:20:30+02:00", "2026-03-03T22:20:30+00:00"},
      // The same without an offset, taken as UTC; a fraction of any length.
      {"2026-03-04 10:20:30", "2026-03-04T10:20:30+00:00"},
      {"2026-03-04 10:20:30.000001", "2026-03-04T10:20:30.000001+00:00"},
      {"2026-03-04 10:20:30.1234567891", "2026-03-04T10:20:30.123456789+00:00"},
      // Neither a date alone, a time alone, nor half of a form.
      {"2026-03-04", "<none>"},
      {"10:20:30", "<none>"},
      {"", "<none>"},
      {" \n ", "<none>"},
      {"2026-03-04T10:20:30", "<none>"},
      {"2026-03-04 10:20", "<none>"},
      {"2026-03-04 10:20:30.", "<none>"},
      {"2026-03-04 10:20:30+0200", "<none>"},
      {"2026-03-04 10:20:30 x", "<none>"},
      {"2026-02-30 10:20:30", "<none>"},
      {"2026-03-04 24:00:00", "<none>"},
      {"2026-03-04 10:60:00", "<none>"},
      {"2026-03-04 10:20:60", "<none>"},
      // Beyond what an instant of nanoseconds holds: refused rather than wrapped.
      {"9999-12-31 23:59:59", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.text), c.utc) << c.text;
}

}  // namespace
