// The PDF writer's file structure and layout: cross-reference offsets, the first text objects,
// escaping and encoding, page breaks before headings, wrapping and over-long words.

#include "sharing/export_pdf.h"
#include "sharing/export_parts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sample_docs.h"

namespace {

namespace ex = brisel_core::sharing::export_;
using brisel_core::sharing::test::read_pdf;

using brisel_core::sharing::export_::test::kBoth;

// The baseline of a text object line ("BT ... x y Td (...) Tj ET").
float baseline_of(const std::string& object) {
  const auto td = object.find(" Td (");
  const auto space = object.rfind(' ', td - 1);
  return std::stof(object.substr(space + 1, td - space - 1));
}

TEST(ExportPdf, ATitleOnlyDocumentIsOnePageOfSevenObjects) {
  ex::Doc doc;
  doc.title = "Weekly sync";
  doc.meta = "Tue 3 June 2025 · 10:00 · 34 min";
  const std::string file = ex::pdf(doc, kBoth);
  const auto parsed = read_pdf(file);
  EXPECT_EQ(parsed.size, 8u);
  EXPECT_EQ(parsed.count, 1u);
  ASSERT_EQ(parsed.pages.size(), 1u);
  EXPECT_EQ(parsed.pages[0], (std::vector<std::string>{
                                 "BT 0 g /F2 20.0 Tf 56.00 766.00 Td (Weekly sync) Tj ET",
                                 // Upper case; the middle dot is WinAnsi 0xB7.
                                 "BT 0.4 g /F3 8.5 Tf 56.00 747.50 Td (TUE 3 JUNE 2025 \\267 10:00 \\267 34 MIN) Tj ET",
                                 "BT 0.4 g /F3 8.0 Tf 56.00 720.10 Td (WRITTEN ON THIS DEVICE BY BRISEL) Tj ET",
                             }));
  EXPECT_NE(file.find("4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>\nendobj\n"), std::string::npos);
}

TEST(ExportPdf, EncodingAndEscaping) {
  EXPECT_EQ(ex::win_ansi("é€中\t…Ÿ"), "\xE9\x80?\?\x85?");
  ex::Doc doc;
  doc.title = "(a) \\ é € 中";
  const auto first = read_pdf(ex::pdf(doc, kBoth)).pages[0][0];
  EXPECT_EQ(first, "BT 0 g /F2 20.0 Tf 56.00 766.00 Td (\\(a\\) \\\\ \\351 \\200 ?) Tj ET");
}

TEST(ExportPdf, ItemsAndTranscriptLinesWithTheirPrefixes) {
  ex::Doc doc;
  doc.title = "T";
  doc.decisions = {{75.0, "Ship"}};
  doc.lines = {{std::nullopt, "Plain", std::nullopt, false}, {5.0, "Hello", "Ana", true}};
  const auto page = read_pdf(ex::pdf(doc, kBoth)).pages[0];
  const auto at = [&](std::string_view text) {
    const auto it = std::find_if(page.begin(), page.end(), [&](const std::string& o) { return o.find(text) != std::string::npos; });
    EXPECT_NE(it, page.end()) << text;
    return it == page.end() ? std::string() : *it;
  };
  // The number, then the time in Courier 9, whose baseline sits 2 points above the 11-point text.
  const auto number = at("(1. ) Tj");
  const auto time = at("([01:15] ) Tj");
  const auto text = at("(Ship) Tj");
  EXPECT_TRUE(number.starts_with("BT 0 g /F1 11.0 Tf 56.00 "));
  EXPECT_TRUE(time.starts_with("BT 0.4 g /F3 9.0 Tf 68.23 "));  // "1. " is 556 + 278 + 278 thousandths of 11
  EXPECT_FLOAT_EQ(baseline_of(time), baseline_of(text) + 2);
  // A line with neither time nor speaker still draws its empty time, and its text starts at 56.
  const auto empty_time = std::find(page.begin(), page.end(), at("(Plain) Tj")) - 1;
  EXPECT_TRUE(empty_time->starts_with("BT 0.4 g /F3 8.5 Tf 56.00 ") && empty_time->ends_with("Td () Tj ET")) << *empty_time;
  EXPECT_TRUE(at("(Plain) Tj").starts_with("BT 0 g /F1 10.5 Tf 56.00 "));
  EXPECT_TRUE(at("(Ana  ) Tj").starts_with("BT 0 g /F2 10.5 Tf 96.80 "));  // after "[00:05] " in Courier 8.5
  EXPECT_NE(at("(Hello \\(edited\\)) Tj"), "");
}

TEST(ExportPdf, AHeadingNeverSitsInTheLastFortyPoints) {
  ex::Doc doc;
  doc.title = "T";
  // After 31 summary paragraphs the cursor stands at 93.1: the Decisions heading would still fit
  // as a line, but not with 40 points to spare, so it opens the second page.
  for (int i = 0; i < 31; ++i) doc.summary += (i ? "\n\n" : "") + std::string("Paragraph");
  doc.decisions = {{std::nullopt, "Ship"}};
  const auto parsed = read_pdf(ex::pdf(doc, kBoth));
  ASSERT_EQ(parsed.pages.size(), 2u);
  EXPECT_EQ(std::count(parsed.pages[0].begin(), parsed.pages[0].end(), "BT 0 g /F1 11.5 Tf 56.00 " + std::string("101.70 Td (Paragraph) Tj ET")), 1);
  EXPECT_EQ(parsed.pages[1][0], "BT 0.4 g /F3 8.5 Tf 56.00 777.50 Td (DECISIONS) Tj ET");
  // A summary ending in a blank line has one more, empty, paragraph.
  doc.summary = "One\n\n";
  doc.decisions.clear();
  const auto page = read_pdf(ex::pdf(doc, kBoth)).pages[0];
  EXPECT_EQ(page[3], "BT 0 g /F1 11.5 Tf 56.00 704.70 Td (One) Tj ET");
  EXPECT_EQ(page[4], "BT 0 g /F1 11.5 Tf 56.00 684.60 Td () Tj ET");
}

TEST(ExportPdf, WrapsAtSpacesAndLetsAnOverLongWordRunPastTheEdge) {
  ex::Doc doc;
  doc.title = "  Lead " + std::string(60, 'W') + " tail words";
  const auto page = read_pdf(ex::pdf(doc, kBoth)).pages[0];
  EXPECT_EQ(page[0], "BT 0 g /F2 20.0 Tf 56.00 766.00 Td (Lead) Tj ET");  // leading spaces vanish
  EXPECT_EQ(page[1], "BT 0 g /F2 20.0 Tf 56.00 738.00 Td (" + std::string(60, 'W') + ") Tj ET");
  EXPECT_EQ(page[2], "BT 0 g /F2 20.0 Tf 56.00 710.00 Td (tail words) Tj ET");
}

TEST(ExportPdf, ATwoHourMeetingSpansPagesWithAConsistentFile) {
  const auto parsed = read_pdf(ex::pdf(brisel_core::sharing::test::two_hour_doc(), kBoth));
  EXPECT_GT(parsed.count, 20u);
  EXPECT_EQ(parsed.size, 6 + 2 * parsed.count);
  for (const auto& page : parsed.pages) {
    for (const auto& object : page) EXPECT_GT(baseline_of(object), 56.0f) << object;
  }
  EXPECT_EQ(parsed.pages.back().back(), fmt::format("BT 0.4 g /F3 8.0 Tf 56.00 {:.2f} Td (WRITTEN ON THIS DEVICE BY BRISEL) Tj ET",
                                                    baseline_of(parsed.pages.back().back())));
}

}  // namespace
