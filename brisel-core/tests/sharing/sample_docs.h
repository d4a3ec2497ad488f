// Export documents the writer tests share, and a small reader of the PDF files the writer makes:
// it checks the cross-reference table against the objects and returns each page's text objects.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "sharing/export.h"

namespace brisel_core::sharing::test {

namespace ex = brisel_core::sharing::export_;

// A document with something in every section.
inline ex::Doc full_doc() {
  ex::Doc doc;
  doc.title = "Weekly sync";
  doc.meta = "Tue 3 June 2025 · 10:00 · 34 min · Sales";
  doc.summary = "We planned the launch.\n\nThe room is booked.";
  doc.decisions = {{75.0, "Ship on Friday"}, {std::nullopt, "Keep the price"}};
  doc.actions = {{12.0, "Book the room"}};
  doc.notes = {{std::nullopt, "Ask legal"}};
  doc.lines = {{5.0, "Hello all", "Ana", false}, {9.0, "Shall we start?", "Bo", true}, {std::nullopt, "(inaudible)", std::nullopt, false}};
  doc.consent = "Announced 3 June 2025 10:00 · EU · “We record”";
  return doc;
}

// Two hours of talk, a line every 10 s, long enough to wrap.
inline ex::Doc two_hour_doc() {
  ex::Doc doc = full_doc();
  doc.lines.clear();
  for (int t = 0; t < 7200; t += 10) {
    doc.lines.push_back({static_cast<double>(t), fmt::format("Line {} says what was said over these ten seconds, at some length, so that it wraps.", t),
                         t % 20 ? "Ana" : "Bo", t % 30 == 0});
  }
  return doc;
}

struct PdfFile {
  std::size_t size = 0;   // the trailer's /Size
  std::size_t count = 0;  // the page tree's /Count
  std::vector<std::vector<std::string>> pages;  // each page's content, one text object a line
};

// Reads what the writer makes; every inconsistency is a test failure.
inline PdfFile read_pdf(const std::string& file) {
  PdfFile out;
  EXPECT_TRUE(file.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
  const auto startxref = file.rfind("startxref\n");
  EXPECT_NE(startxref, std::string::npos);
  const std::size_t xref = std::stoul(file.substr(startxref + 10));
  EXPECT_TRUE(file.ends_with(fmt::format("startxref\n{}\n%%EOF\n", xref)));
  EXPECT_EQ(file.compare(xref, 7, "xref\n0 "), 0);
  std::size_t at = xref + 7;
  out.size = std::stoul(file.substr(at));
  at = file.find('\n', at) + 1;
  EXPECT_EQ(file.substr(at, 20), "0000000000 65535 f \n");
  at += 20;
  std::vector<std::size_t> offsets;
  for (std::size_t k = 1; k < out.size; ++k, at += 20) {
    const std::string entry = file.substr(at, 20);
    EXPECT_EQ(entry.substr(10), " 00000 n \n");
    offsets.push_back(std::stoul(entry.substr(0, 10)));
    EXPECT_TRUE(file.substr(offsets.back()).starts_with(fmt::format("{} 0 obj\n", k))) << "object " << k << " is not at its offset";
  }
  EXPECT_TRUE(file.substr(at).starts_with(fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\n", out.size)));
  const auto count_at = file.find("/Count ");
  out.count = std::stoul(file.substr(count_at + 7));
  EXPECT_EQ(out.size, 6 + 2 * out.count);
  for (std::size_t i = 0; i < out.count && 6 + 2 * i < offsets.size(); ++i) {
    const std::string object = file.substr(offsets[6 + 2 * i]);
    const auto length = std::stoul(object.substr(object.find("/Length ") + 8));
    const auto stream = object.find("stream\n") + 7;
    EXPECT_TRUE(object.substr(stream + length).starts_with("endstream\nendobj\n"));
    std::vector<std::string> lines;
    const std::string content = object.substr(stream, length);
    for (std::size_t from = 0; from < content.size();) {
      const auto end = content.find('\n', from);
      lines.push_back(content.substr(from, end - from));
      from = end + 1;
    }
    out.pages.push_back(std::move(lines));
  }
  return out;
}

}  // namespace brisel_core::sharing::test
