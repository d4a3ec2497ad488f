#include "sharing/export_pdf.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <vector>

#include "sharing/export_markdown.h"
#include "text/unicode.h"

namespace brisel_core::sharing::export_ {
namespace {

enum class Font { Regular, Bold, Mono };

// Glyph widths (thousandths of the font size) of the printable ASCII bytes 0x20 to 0x7E, from
// the Adobe Font Metrics of the standard fonts, for the characters WinAnsiEncoding puts there
// (0x27 is quotesingle and 0x60 is grave, not the curly quotes of the standard encoding).
constexpr std::array<std::uint16_t, 95> kHelvetica = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,
};
constexpr std::array<std::uint16_t, 95> kHelveticaBold = {
    278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278,
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611,
    975, 722, 722, 722, 722, 667, 611, 778, 722, 278, 556, 722, 611, 833, 722, 778,
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 333, 278, 333, 584, 556,
    333, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556, 278, 889, 611, 611,
    611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584,
};

// Page geometry in points (A4).
constexpr float kLeft = 56;
constexpr float kRightLimit = 539;  // 595 - 56
constexpr float kTop = 786;         // 842 - 56
constexpr float kBottom = 56;

std::string_view resource_name(Font font) {
  switch (font) {
    case Font::Regular: return "F1";
    case Font::Bold: return "F2";
    case Font::Mono: return "F3";
  }
  return "F1";
}

std::uint16_t glyph_width(Font font, unsigned char byte) {
  if (font == Font::Mono) return 600;
  if (byte >= 0x20 && byte <= 0x7E) return (font == Font::Bold ? kHelveticaBold : kHelvetica)[byte - 0x20];
  if (byte == 0xC6) return 1000;  // Æ
  if (byte == 0xE6) return 889;   // æ
  if (byte >= 0xC0 && byte <= 0xDE) return 722;
  return font == Font::Bold ? 611 : 556;
}

// Each term and each sum in 32-bit floats, so the wrapping is the same on every machine.
float width_of(Font font, std::string_view encoded, float size) {
  float width = 0;
  for (const unsigned char byte : encoded) width += static_cast<float>(glyph_width(font, byte)) * size / 1000.0f;
  return width;
}

float space_width(Font font, float size) { return static_cast<float>(font == Font::Mono ? 600 : 278) * size / 1000.0f; }

// A literal string's body: "(", ")" and "\" escaped, bytes outside printable ASCII in octal.
std::string escaped(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (const unsigned char byte : encoded) {
    if (byte == '(' || byte == ')' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte > 0x7E) {
      out += fmt::format("\\{:03o}", byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

// A short piece drawn in its own font before the first line of a text block.
struct PrefixRun {
  Font font;
  float size;
  float grey;
  std::string text;  // UTF-8
};

// The page builder of one file: finished pages, the page being filled, and the cursor (the top of
// the next line, measured up from the bottom edge).
class Pdf {
 public:
  // One text object at x and the cursor; the cursor stays.
  void run(Font font, std::string_view encoded, float size, float grey, float x) {
    current_ += fmt::format("BT {} g /{} {:.1f} Tf {:.2f} {:.2f} Td ({}) Tj ET\n", grey, resource_name(font), size, x, y_ - size, escaped(encoded));
  }

  // The prefix runs, then `text` wrapped at spaces, every line hanging at the prefix's end; the
  // cursor ends below the block.
  void text(const std::vector<PrefixRun>& prefix, Font font, std::string_view text, float size, float grey) {
    const float h = 1.4f * size;
    if (y_ - h < kBottom) page_break();
    float x = kLeft;
    for (const auto& p : prefix) {
      const std::string encoded = win_ansi(p.text);
      run(p.font, encoded, p.size, p.grey, x);
      x += width_of(p.font, encoded, p.size);
    }
    const float x0 = x;
    const float space = space_width(font, size);
    std::string line;
    float line_width = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string word = win_ansi(text.substr(start, end - start));
      const float w = width_of(font, word, size);
      if (line.empty()) {
        line += word;
        line_width += w;
      } else if (x0 + line_width + space + w > kRightLimit) {
        run(font, line, size, grey, x0);
        y_ -= h;
        if (y_ - h < kBottom) page_break();
        line = word;
        line_width = w;
      } else {
        line += ' ';
        line += word;
        line_width += space + w;
      }
      start = end + 1;
    }
    run(font, line, size, grey, x0);
    y_ -= h;
  }

  // A label that never sits in the last 40 points above the bottom limit.
  void heading(std::string_view label) {
    y_ -= 14;
    if (y_ - 40 < kBottom) page_break();
    text({}, Font::Mono, text::to_upper(label), 8.5f, 0.4f);
    y_ -= 2;
  }

  void space(float points) { y_ -= points; }

  std::string finish() &&;

 private:
  void page_break() {
    pages_.push_back(std::move(current_));
    current_.clear();
    y_ = kTop;
  }

  std::vector<std::string> pages_;
  std::string current_;
  float y_ = kTop;
};

std::string Pdf::finish() && {
  if (!current_.empty() || pages_.empty()) pages_.push_back(std::move(current_));
  const std::size_t n = pages_.size();
  std::vector<std::string> objects;
  objects.reserve(5 + 2 * n);
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{}{} 0 R", i ? " " : "", 6 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  for (const char* face : {"Helvetica", "Helvetica-Bold", "Courier"}) {
    objects.push_back(fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /{} /Encoding /WinAnsiEncoding >>", face));
  }
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >> >> "
                                  "/Contents {} 0 R >>",
                                  7 + 2 * i));
    // The content ends with its last text object's line feed, so none goes before "endstream".
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", pages_[i].size(), pages_[i]));
  }

  std::string file = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  offsets.reserve(objects.size());
  for (std::size_t k = 0; k < objects.size(); ++k) {
    offsets.push_back(file.size());
    file += fmt::format("{} 0 obj\n{}\nendobj\n", k + 1, objects[k]);
  }
  const std::size_t xref = file.size();
  file += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const std::size_t offset : offsets) file += fmt::format("{:010} 00000 n \n", offset);
  file += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return file;
}

// The summary's paragraphs: split at every blank line, empty pieces kept, line feeds inside a
// piece turned into spaces.
std::vector<std::string> paragraphs(std::string_view summary) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = summary.find("\n\n", start);
    std::string piece(summary.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    for (char& c : piece) {
      if (c == '\n') c = ' ';
    }
    pieces.push_back(std::move(piece));
    if (end == std::string_view::npos) return pieces;
    start = end + 2;
  }
}

void pdf_item_section(Pdf& pdf, std::string_view heading, const std::vector<Item>& items, bool numbered) {
  if (items.empty()) return;
  pdf.heading(heading);
  std::size_t n = 0;
  for (const auto& item : items) {
    std::vector<PrefixRun> prefix{{Font::Regular, 11, 0, numbered ? fmt::format("{}. ", ++n) : std::string("\u2022 ")}};
    if (item.t) prefix.push_back({Font::Mono, 9, 0.4f, stamp(item.t)});
    pdf.text(prefix, Font::Regular, item.text, 11, 0);
    pdf.space(2);
  }
}

}  // namespace

std::string win_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t c = text::decode_at(text, pos, &length);
    pos += length;
    unsigned char byte = '?';
    if ((c >= 32 && c <= 126) || (c >= 160 && c <= 255)) {
      byte = static_cast<unsigned char>(c);
    } else {
      switch (c) {
        case 0x0152: byte = 0x8C; break;
        case 0x0153: byte = 0x9C; break;
        case 0x0160: byte = 0x8A; break;
        case 0x0161: byte = 0x9A; break;
        case 0x017D: byte = 0x8E; break;
        case 0x017E: byte = 0x9E; break;
        case 0x2013: byte = 0x96; break;
        case 0x2014: byte = 0x97; break;
        case 0x2018: byte = 0x91; break;
        case 0x2019: byte = 0x92; break;
        case 0x201A: byte = 0x82; break;
        case 0x201C: byte = 0x93; break;
        case 0x201D: byte = 0x94; break;
        case 0x201E: byte = 0x84; break;
        case 0x2022: byte = 0x95; break;
        case 0x2026: byte = 0x85; break;
        case 0x20AC: byte = 0x80; break;
        case 0x2122: byte = 0x99; break;
        default: break;
      }
    }
    out += static_cast<char>(byte);
  }
  return out;
}

std::string pdf(const Doc& doc, const Include& include) {
  Pdf pdf;
  pdf.text({}, Font::Bold, doc.title, 20, 0);
  pdf.space(2);
  pdf.text({}, Font::Mono, text::to_upper(doc.meta), 8.5f, 0.4f);
  if (include.outcome) {
    if (!doc.summary.empty()) {
      pdf.heading("Summary");
      for (const auto& paragraph : paragraphs(doc.summary)) {
        pdf.text({}, Font::Regular, paragraph, 11.5f, 0);
        pdf.space(4);
      }
    }
    pdf_item_section(pdf, "Decisions", doc.decisions, true);
    pdf_item_section(pdf, "Actions", doc.actions, false);
    pdf_item_section(pdf, "Your notes", doc.notes, false);
  }
  if (include.transcript && !doc.lines.empty()) {
    pdf.heading("Transcript");
    for (const auto& line : doc.lines) {
      // The time run is drawn even when empty, so every line starts with a text object.
      std::vector<PrefixRun> prefix{{Font::Mono, 8.5f, 0.4f, stamp(line.t)}};
      if (line.speaker) prefix.push_back({Font::Bold, 10.5f, 0, *line.speaker + "  "});
      pdf.text(prefix, Font::Regular, line.edited ? line.text + " (edited)" : line.text, 10.5f, 0);
      pdf.space(2);
    }
  }
  if (doc.consent) {
    pdf.heading("Consent");
    pdf.text({}, Font::Regular, *doc.consent, 10, 0);
  }
  pdf.space(16);
  pdf.text({}, Font::Mono, "WRITTEN ON THIS DEVICE BY BRISEL", 8, 0.4f);
  return std::move(pdf).finish();
}

}  // namespace brisel_core::sharing::export_
