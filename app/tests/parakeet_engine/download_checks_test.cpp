// The header checks a Parakeet download applies to every answer, as one table of answers and the
// exact outcome of each.

#include "parakeet_engine/download_checks.h"

#include <gtest/gtest.h>

namespace {

using namespace app_lib::parakeet_engine::parakeet_engine;
using brisel_core::http::ResponseHead;

// Selects which of the three validators a table row goes to, so that one table can hold plain,
// range and refused-range answers.
enum class Check { Full, Partial, Unsatisfied };

// Rows fill these members by position. Both header values and the error are pointers so that null
// can mean "absent", which differs from an empty string.
struct Case {
  Check check;
  int status;
  const char* content_length;  // null: no header
  const char* content_range;   // null: no header
  std::uint64_t start;         // Partial only
  std::uint64_t size;
  const char* error;  // null: accepted
};

ResponseHead answer(const Case& c) {
  ResponseHead head{.status = c.status};
  // A null leaves the header out, while an empty string sends it with an empty value. For
  // `Content-Length` the first is accepted and the second is refused as an integer that cannot be
  // parsed.
  if (c.content_length) head.headers.push_back({"Content-Length", c.content_length});
  if (c.content_range) head.headers.push_back({"Content-Range", c.content_range});
  return head;
}

std::expected<void, std::string> run(const Case& c) {
  // `start` is handed on for `Partial` alone, so the zero in the other rows has no effect. Each of
  // the three enumerators returns from inside the switch, and the return after it is not reached
  // by any row.
  switch (c.check) {
    case Check::Full: return validate_full_response(answer(c), c.size);
    case Check::Partial: return validate_partial_response(answer(c), c.start, c.size);
    case Check::Unsatisfied: return validate_unsatisfied_response(answer(c), c.size);
  }
  return {};
}

TEST(ParakeetDownloadChecks, EveryAnswerIsJudgedExactly) {
  // For a range request the expected range runs from `start` to `size - 1`. With start 4 and size
  // 10 that is 4-9, and a declared length has to be 10 - 4 = 6, so "5" is refused although the
  // range matches. The limits are tried at 64 bits: 18446744073709551615 still parses and fails on
  // the comparison, while one more fails to parse. A range from 0 to that same number would hold
  // one byte more than 64 bits can count, hence the overflow error.
  const Case cases[] = {
      // Plain requests.
      {Check::Full, 200, "10", nullptr, 0, 10, nullptr},
      {Check::Full, 200, nullptr, nullptr, 0, 10, nullptr},
      {Check::Full, 200, "+10", nullptr, 0, 10, nullptr},
      {Check::Full, 200, "11", nullptr, 0, 10, "Full response declared 11 bytes, expected 10"},
      {Check::Full, 200, "9", nullptr, 0, 10, "Full response declared 9 bytes, expected 10"},
      {Check::Full, 200, "-10", nullptr, 0, 10, "Invalid Content-Length header: invalid digit found in string"},
      {Check::Full, 200, "1 0", nullptr, 0, 10, "Invalid Content-Length header: invalid digit found in string"},
      {Check::Full, 200, "+", nullptr, 0, 10, "Invalid Content-Length header: invalid digit found in string"},
      {Check::Full, 200, "", nullptr, 0, 10, "Invalid Content-Length header: cannot parse integer from empty string"},
      {Check::Full, 200, "18446744073709551615", nullptr, 0, 10, "Full response declared 18446744073709551615 bytes, expected 10"},
      {Check::Full, 200, "18446744073709551616", nullptr, 0, 10, "Invalid Content-Length header: number too large to fit in target type"},
      {Check::Full, 200, "1\x7f", nullptr, 0, 10, "Invalid Content-Length header encoding: failed to convert header to a str"},
      {Check::Full, 200, "1\xc3\xa9", nullptr, 0, 10, "Invalid Content-Length header encoding: failed to convert header to a str"},
      {Check::Full, 206, "10", "bytes 0-9/10", 0, 10, "Expected full 200 response, received 206 Partial Content"},
      {Check::Full, 299, nullptr, nullptr, 0, 10, "Expected full 200 response, received 299 <unknown status code>"},
      // Range requests.
      {Check::Partial, 206, "6", "bytes 4-9/10", 4, 10, nullptr},
      {Check::Partial, 206, nullptr, "bytes 4-9/10", 4, 10, nullptr},
      {Check::Partial, 206, "10", "bytes 0-9/10", 0, 10, nullptr},
      {Check::Partial, 206, "5", "bytes 4-9/10", 4, 10, "Partial response declared 5 bytes, expected 6"},
      {Check::Partial, 206, nullptr, "bytes 1-9/10", 0, 10, "Partial response range 1-9 / 10 does not match 0-9 / 10"},
      {Check::Partial, 206, nullptr, "bytes 4-8/10", 4, 10, "Partial response range 4-8 / 10 does not match 4-9 / 10"},
      {Check::Partial, 206, nullptr, "bytes 4-9/11", 4, 10, "Partial response range 4-9 / 11 does not match 4-9 / 10"},
      {Check::Partial, 206, nullptr, "bytes 0-18446744073709551615/0", 0, 0, "Partial response range length overflow"},
      {Check::Partial, 206, nullptr, "bytes */10", 4, 10, "Partial response has an unsatisfied Content-Range"},
      {Check::Partial, 206, nullptr, nullptr, 4, 10, "Partial response is missing Content-Range"},
      {Check::Partial, 200, "10", nullptr, 4, 10, "Expected partial 206 response, received 200 OK"},
      // Refused ranges.
      {Check::Unsatisfied, 416, nullptr, "bytes */10", 0, 10, nullptr},
      {Check::Unsatisfied, 416, nullptr, "bytes */11", 0, 10, "416 response reports 11 total bytes, expected 10"},
      {Check::Unsatisfied, 416, nullptr, "bytes 0-9/10", 0, 10, "416 response has a satisfied Content-Range"},
      {Check::Unsatisfied, 416, nullptr, nullptr, 0, 10, "416 response is missing Content-Range"},
      {Check::Unsatisfied, 404, nullptr, "bytes */10", 0, 10, "Expected range-not-satisfiable 416 response, received 404 Not Found"},
      // Content-Range forms, through the 206 check.
      {Check::Partial, 206, nullptr, "bytes 5-3/10", 5, 10, "Content-Range start exceeds end: 5-3/10"},
      {Check::Partial, 206, nullptr, "bytes 0-9", 0, 10, "Malformed Content-Range: 0-9"},
      {Check::Partial, 206, nullptr, "bytes 5/10", 5, 10, "Malformed Content-Range range: 5/10"},
      {Check::Partial, 206, nullptr, "items 0-9/10", 0, 10, "Content-Range must use bytes: items 0-9/10"},
      {Check::Partial, 206, nullptr, "bytes */x", 0, 10, "Invalid unsatisfied Content-Range total: invalid digit found in string"},
      {Check::Partial, 206, nullptr, "bytes -5/10", 0, 10, "Invalid Content-Range start: cannot parse integer from empty string"},
      {Check::Partial, 206, nullptr, "bytes 0-/10", 0, 10, "Invalid Content-Range end: cannot parse integer from empty string"},
      {Check::Partial, 206, nullptr, "bytes 0-9/1x", 0, 10, "Invalid Content-Range total: invalid digit found in string"},
      {Check::Partial, 206, nullptr, "bytes 0-9/\x80", 0, 10, "Invalid Content-Range header encoding: failed to convert header to a str"},
      {Check::Partial, 206, nullptr, "bytes 0-9/5", 0, 5, "Partial response range 0-9 / 5 does not match 0-4 / 5"},
  };
  for (const auto& c : cases) {
    // Several rows break one rule while the others hold, so the exact text also shows which check
    // spoke. "bytes 0-9/5" with size 5 gets past the parser and is refused by the comparison with
    // 0-4, while "bytes 5-3/10" is already refused by the parser.
    const auto result = run(c);
    // Status and headers together identify a failing row, since the rows have no names. A dash
    // stands for an absent header, because a null pointer must not be joined to a string.
    const std::string label = std::to_string(c.status) + " length=" + (c.content_length ? c.content_length : "-") +
                              " range=" + (c.content_range ? c.content_range : "-");
    if (c.error) {
      // The text is turned into a `std::string` first; left as a `const char*`, the expected error
      // would have another type than the result's.
      EXPECT_EQ(result, std::unexpected(std::string(c.error))) << label;
    } else {
      EXPECT_TRUE(result) << label << ": " << result.error();
    }
  }
}

TEST(ParakeetDownloadChecks, ContentRangeValuesParseToTheirForm) {
  // The parser checks the form and that the start does not exceed the end. Holding the range
  // against the file's size is left to the response checks, which is why an end of 9 with a total
  // of 5 passes here.
  EXPECT_EQ(parse_content_range("bytes 0-9/5"), (ContentRange{ContentRange::Kind::Satisfied, 0, 9, 5})) << "the total is not compared with the end";
  // A leading plus is accepted in all three numbers, as it is in "+10" for the length. The dash
  // after 3 is the separator, and the second number is read from "+4".
  EXPECT_EQ(parse_content_range("bytes +3-+4/+9"), (ContentRange{ContentRange::Kind::Satisfied, 3, 4, 9}));
  // With no range in the value, start and end stay 0 and the total is the one number that carries
  // meaning.
  EXPECT_EQ(parse_content_range("bytes */650"), (ContentRange{ContentRange::Kind::Unsatisfied, 0, 0, 650}));
  // One space has to follow the unit: a tab is not taken for it, and the error repeats the value
  // whole, tab included.
  EXPECT_EQ(parse_content_range("bytes\t0-9/10"), std::unexpected(std::string("Content-Range must use bytes: bytes\t0-9/10")));
}

}  // namespace
