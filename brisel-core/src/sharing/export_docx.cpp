/*
 * Turns an export document into the bytes of a Word file. The body XML is built first, with the
 * selection flags deciding which sections appear, and is then zipped together with four constant
 * parts through a libzip buffer held in memory. Document text reaches the XML through one
 * paragraph builder that drops forbidden characters and then escapes the rest, so callers hand it
 * raw text. Only the zip step can fail, and its error text is passed back unchanged.
 */
#include "sharing/export_docx.h"

#include <zip.h>

#include <fmt/format.h>

#include <array>
#include <memory>

#include "sharing/export_markdown.h"

namespace brisel_core::sharing::export_ {
namespace {

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kMuted = "6B655F";

// The four parts that never change (556, 297, 282 and 847 bytes).
constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(</Types>)";
constexpr std::string_view kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";
// The target is relative to the folder of the part that owns this file, so "styles.xml" means
// word/styles.xml, while the package-level target above needs the folder spelled out.
constexpr std::string_view kDocumentRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";
// Font sizes are in half-points (22 is 11 pt, 40 is 20 pt) and spacing in twentieths of a point
// (120 is 6 pt). The ids "Title" and "Heading1" must match the styles passed to para; keepNext
// holds a heading on the same page as the paragraph after it.
constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Helvetica" w:hAnsi="Helvetica"/><w:sz w:val="22"/></w:rPr></w:rPrDefault>)"
    R"(<w:pPrDefault><w:pPr><w:spacing w:after="120"/></w:pPr></w:pPrDefault></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:rPr><w:b/><w:sz w:val="40"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/>)"
    R"(<w:pPr><w:keepNext/><w:spacing w:before="320" w:after="120"/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:sz w:val="26"/></w:rPr></w:style>)"
    R"(</w:styles>)";

// `text` without the characters XML 1.0 does not allow: controls other than tab, line feed and
// carriage return, and U+FFFE and U+FFFF (EF BF BE, EF BF BF). Left in, they would make the part
// malformed and the whole document unreadable.
std::string xml_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed, pass
    // the test below 0x20 and lose all non-ASCII text.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      // Together with the loop's own increment this skips all three bytes. Other sequences
      // starting with EF BF, such as U+FFFD, are kept.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string heading(std::string_view label) { return para("Heading1", {{std::string(label)}}); }

// An empty list leaves no heading either. The second decision at 65 s becomes the runs "2. ", a
// muted "[01:05] " and the text; without a time the stamp is empty and para drops that run.
void item_section(std::string& body, std::string_view label, const std::vector<Item>& items, bool numbered) {
  if (items.empty()) return;
  body += heading(label);
  std::size_t n = 0;
  for (const auto& item : items) {
    body += para(std::nullopt, {{numbered ? fmt::format("{}. ", ++n) : std::string("\u2022 ")}, {stamp(item.t), false, true}, {item.text}});
  }
}

// The text of the summary's paragraphs: split at every blank line, empty pieces kept.
std::vector<std::string_view> summary_pieces(std::string_view summary) {
  // The views point into `summary`, which must outlive them. "a", three line feeds and "b" give
  // "a" and a piece that starts with the third line feed; four line feeds give "a", an empty piece
  // and "b".
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = summary.find("\n\n", start);
    if (end == std::string_view::npos) {
      pieces.push_back(summary.substr(start));
      return pieces;
    }
    pieces.push_back(summary.substr(start, end - start));
    start = end + 2;
  }
}

std::string document_xml(const Doc& doc, const Include& include) {
  std::string body = para("Title", {{doc.title}});
  body += para(std::nullopt, {{doc.meta, false, true}});
  if (include.outcome) {
    if (!doc.summary.empty()) {
      body += heading("Summary");
      for (auto piece : summary_pieces(doc.summary)) body += para(std::nullopt, {{std::string(piece)}});
    }
    item_section(body, "Decisions", doc.decisions, true);
    item_section(body, "Actions", doc.actions, false);
    item_section(body, "Your notes", doc.notes, false);
  }
  if (include.transcript && !doc.lines.empty()) {
    body += heading("Transcript");
    for (const auto& line : doc.lines) {
      // Runs that do not apply are passed as empty text and left out by para, so a line without
      // time, speaker or edit is a single plain run.
      body += para(std::nullopt, {{stamp(line.t), false, true},
                                  {line.speaker ? *line.speaker + " " : std::string(), true, false},
                                  {line.text},
                                  {line.edited ? " (edited)" : "", false, true}});
    }
  }
  // Consent depends only on being present, not on the selection.
  if (doc.consent) {
    body += heading("Consent");
    body += para(std::nullopt, {{*doc.consent}});
  }
  body += para(std::nullopt, {{"Written on this device by Brisel.", false, true}});
  // Page measures are in twentieths of a point: 11906 by 16838 is A4, and 1134 is a margin of 2
  // cm. The section properties must be the last child of the body. The body goes in as an
  // argument, so braces in the user's text are not read as format fields.
  return fmt::format(R"({}<w:document xmlns:w="{}"><w:body>{})"
                     R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
                     R"(<w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="0" w:footer="0" w:gutter="0"/>)"
                     R"(</w:sectPr></w:body></w:document>)",
                     kDeclaration, kMain, body);
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// Runs on the early returns, dropping the unfinished archive without writing it.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// Gives up one reference; the source itself goes away with its last one.
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// The five parts as a ZIP archive in memory: deflate at level 6, every entry dated 1980-01-01
// 00:00 (the format's earliest time) and marked as a regular Unix file with mode 0644.
std::expected<std::string, std::string> package(const std::array<std::pair<const char*, std::string_view>, 5>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  // Starts empty and grows as libzip writes to it. Declared before the archive, so it is destroyed
  // after it.
  std::unique_ptr<zip_source_t, SourceFreer> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return std::unexpected(zip_error_text(&error));
  // The archive frees its source when it closes; the extra reference keeps the bytes for reading.
  zip_source_keep(buffer.get());
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(buffer.get());  // the reference the failed open did not take
    return std::unexpected(zip_error_text(&error));
  }
  constexpr zip_uint16_t kMidnight = 0;
  constexpr zip_uint16_t k1980January1 = (0 << 9) | (1 << 5) | 1;  // years since 1980, month, day
  // The upper 16 bits of the attributes hold the Unix mode: octal 0100000 for a regular file plus
  // the permissions 0644.
  constexpr zip_uint32_t kRegularFile0644 = 0100644u << 16;
  for (const auto& [name, bytes] : parts) {
    // The last argument 0 leaves the bytes with the caller, uncopied. They are read only when the
    // archive is closed, so every part must stay alive until then.
    zip_source_t* part = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (!part) return std::unexpected(std::string(zip_strerror(archive.get())));
    // On success the archive owns the part's source; on failure it is still ours and has to be
    // freed.
    const zip_int64_t index = zip_file_add(archive.get(), name, part, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(part);
      return std::unexpected(std::string(zip_strerror(archive.get())));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 6) < 0 || zip_file_set_dostime(archive.get(), i, kMidnight, k1980January1, 0) < 0 ||
        zip_file_set_external_attributes(archive.get(), i, 0, ZIP_OPSYS_UNIX, kRegularFile0644) < 0) {
      return std::unexpected(std::string(zip_strerror(archive.get())));
    }
  }
  // Compression and writing happen here. A failed close leaves the archive open, so its error can
  // still be read and the deleter discards it; a successful one has already freed it, hence the
  // release that follows.
  if (zip_close(archive.get()) < 0) return std::unexpected(std::string(zip_strerror(archive.get())));
  archive.release();

  zip_stat_t stat;
  zip_stat_init(&stat);
  // The kept reference now holds the finished archive, and its size fixes the length of the
  // result. A read that returns fewer bytes counts as a failure.
  if (zip_source_stat(buffer.get(), &stat) < 0 || zip_source_open(buffer.get()) < 0) return std::unexpected(zip_error_text(zip_source_error(buffer.get())));
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<std::size_t>(read) != bytes.size()) return std::unexpected(zip_error_text(zip_source_error(buffer.get())));
  return bytes;
}

}  // namespace

// Works byte by byte, since the bytes of a multi-byte UTF-8 character never equal these ASCII
// marks. The apostrophe stays as it is, so an attribute value built with this needs double quotes.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// `style` is written unescaped and must be a plain style id. If all runs drop out, an empty
// paragraph is still written, which is how an empty summary piece keeps its gap.
std::string para(std::optional<std::string_view> style, const std::vector<Run>& runs) {
  std::string out = "<w:p>";
  if (style) out += fmt::format(R"(<w:pPr><w:pStyle w:val="{}"/></w:pPr>)", *style);
  for (const auto& run : runs) {
    // Filtered before the emptiness test, so a run of control characters alone leaves no empty run
    // behind.
    const std::string text = xml_characters(run.text);
    if (text.empty()) continue;
    out += "<w:r>";
    if (run.bold || run.muted) {
      out += "<w:rPr>";
      // The schema orders run properties, with bold ahead of colour.
      if (run.bold) out += "<w:b/>";
      if (run.muted) out += fmt::format(R"(<w:color w:val="{}"/>)", kMuted);
      out += "</w:rPr>";
    }
    // Without the preserve attribute the spaces at the end of "1. " or "[01:05] " could be trimmed
    // and the runs would join up.
    out += R"(<w:t xml:space="preserve">)" + xml_escape(text) + "</w:t></w:r>";
  }
  out += "</w:p>";
  return out;
}

std::expected<std::string, std::string> docx(const Doc& doc, const Include& include) {
  // Kept in a named local because the parts below are only views of it until the archive is
  // closed.
  const std::string document = document_xml(doc, include);
  return package({{{"[Content_Types].xml", kContentTypes},
                   {"_rels/.rels", kPackageRels},
                   {"word/_rels/document.xml.rels", kDocumentRels},
                   {"word/document.xml", document},
                   {"word/styles.xml", kStyles}}});
}

}  // namespace brisel_core::sharing::export_
