// The Word writer: the package's parts, their order, sizes and compression, the body of a small
// document run by run, escaping, characters XML cannot carry, and repeatable bytes.

#include "sharing/export_docx.h"
#include "sharing/export_parts.h"

#include <gtest/gtest.h>

#include "sample_docs.h"
#include "zip_reader.h"

namespace {

namespace ex = brisel_core::sharing::export_;
using brisel_core::sharing::test::read_zip;

using brisel_core::sharing::export_::test::kBoth;
// Matched byte for byte, so a change to the XML declaration or the namespace shows up in body_of's
// check before any paragraph is compared.
constexpr std::string_view kDocumentStart =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
// WordprocessingML measures these in twentieths of a point: 11906 by 16838 is A4 upright, and 1134
// is 56.7 points, about 2 cm on each side.
constexpr std::string_view kDocumentEnd =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="0" w:footer="0" w:gutter="0"/></w:sectPr></w:body></w:document>)";
constexpr std::string_view kClosing = R"(<w:p><w:r><w:rPr><w:color w:val="6B655F"/></w:rPr><w:t xml:space="preserve">Written on this device by Brisel.</w:t></w:r></w:p>)";

// Unpacks the archive and picks the main part by name, so the body tests do not depend on where it
// sits in the package.
std::string document_of(const ex::Doc& doc, const ex::Include& include = kBoth) {
  auto archive = ex::docx(doc, include);
  EXPECT_TRUE(archive) << archive.error();
  for (auto& entry : read_zip(*archive)) {
    if (entry.name == "word/document.xml") return entry.bytes;
  }
  // Not FAIL(), which returns without a value and so does not compile in a function that answers a
  // string.
  ADD_FAILURE() << "no word/document.xml";
  return {};
}

// The paragraphs between the body's start and the section properties.
std::string body_of(const ex::Doc& doc, const ex::Include& include = kBoth) {
  const std::string document = document_of(doc, include);
  EXPECT_TRUE(document.starts_with(kDocumentStart) && document.ends_with(kDocumentEnd)) << document;
  // Cuts by the lengths of the two constants, which leaves the title, the sections and the closing
  // line.
  return document.substr(kDocumentStart.size(), document.size() - kDocumentStart.size() - kDocumentEnd.size());
}

TEST(ExportDocx, FivePartsInOrderDeflatedWithTheFixedSizes) {
  const auto archive = ex::docx(brisel_core::sharing::test::full_doc(), kBoth);
  ASSERT_TRUE(archive) << archive.error();
  const auto entries = read_zip(*archive);
  // The loop below uses one index for both lists, so a sixth entry has to stop the test here.
  ASSERT_EQ(entries.size(), 5u);
  // A size of 0 means unchecked, because word/document.xml grows with its content. The sizes count
  // unpacked bytes: the compression level does not affect them, but an edit to one of the other
  // four parts must change its number here.
  const std::vector<std::pair<std::string, std::size_t>> fixed = {
      {"[Content_Types].xml", 556}, {"_rels/.rels", 297}, {"word/_rels/document.xml.rels", 282}, {"word/document.xml", 0}, {"word/styles.xml", 847}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, fixed[i].first);
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
    if (fixed[i].second) {
      EXPECT_EQ(entries[i].bytes.size(), fixed[i].second) << entries[i].name;
    }
    EXPECT_TRUE(entries[i].bytes.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)")) << entries[i].name;
  }
  // Fixed entry times: the same document gives the same bytes.
  EXPECT_EQ(*ex::docx(brisel_core::sharing::test::full_doc(), kBoth), *archive);
}

// Comparing the whole body also proves what is absent: the notes are left unset, and no heading
// for them may appear.
TEST(ExportDocx, ASmallDocumentRunByRun) {
  ex::Doc doc;
  doc.title = "Q&A <beta> \"it's\"";
  doc.meta = "Tue 3 June 2025";
  // Only the blank line starts a new paragraph; the single line break stays inside the second
  // one's run, as "Two\nlines".
  doc.summary = "One\n\nTwo\nlines";
  doc.decisions = {{std::nullopt, "First"}};
  doc.actions = {{75.0, "Book"}};
  // The second line has neither time nor speaker, so it comes out as one run with no empty runs
  // before it. Both spaces around the dropped U+FFFF stay.
  doc.lines = {{5.0, "Hi", "Ana", true}, {std::nullopt, "Bell\x07 and \xEF\xBF\xBF gone", std::nullopt, false}};
  doc.consent = "Announced";
  const std::string muted = R"(<w:rPr><w:color w:val="6B655F"/></w:rPr>)";
  // Several runs end in a space, such as "1. " and "Ana ". Without the preserve attribute a reader
  // may trim it and join the words.
  const auto run = [](std::string_view text, std::string_view props = "") {
    return "<w:r>" + std::string(props) + R"(<w:t xml:space="preserve">)" + std::string(text) + "</w:t></w:r>";
  };
  const auto heading = [&](std::string_view label) { return R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>)" + run(label) + "</w:p>"; };
  const auto plain = [&](std::string runs) { return "<w:p>" + runs + "</w:p>"; };
  EXPECT_EQ(body_of(doc),
            R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr>)" + run("Q&amp;A &lt;beta&gt; &quot;it's&quot;") + "</w:p>" +
                plain(run("Tue 3 June 2025", muted)) +
                heading("Summary") + plain(run("One")) + plain(run("Two\nlines")) +
                heading("Decisions") + plain(run("1. ") + run("First")) +  // no time: two runs
                heading("Actions") + plain(run("\u2022 ") + run("[01:15] ", muted) + run("Book")) +
                heading("Transcript") +
                plain(run("[00:05] ", muted) + run("Ana ", "<w:rPr><w:b/></w:rPr>") + run("Hi") + run(" (edited)", muted)) +
                plain(run("Bell and  gone")) +  // the bell and U+FFFF are dropped
                heading("Consent") + plain(run("Announced")) + std::string(kClosing));
}

TEST(ExportDocx, WithBothFlagsOffAndAnEmptyTitle) {
  ex::Doc doc = brisel_core::sharing::test::full_doc();
  // An empty title still gives its Title paragraph, only without a run, so the body always opens
  // with that style.
  doc.title.clear();
  doc.consent.reset();
  EXPECT_EQ(body_of(doc, {.outcome = false, .transcript = false}),
            R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr></w:p>)"
            R"(<w:p><w:r><w:rPr><w:color w:val="6B655F"/></w:rPr><w:t xml:space="preserve">Tue 3 June 2025 · 10:00 · 34 min · Sales</w:t></w:r></w:p>)" +
                std::string(kClosing));
}

}  // namespace
