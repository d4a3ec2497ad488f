// The export document as a Word document (Office Open XML, ECMA-376 transitional): five XML parts
// in a ZIP archive built in memory. Paragraphs carry the style "Title", "Heading1" or none; list
// markers and times are plain text in the runs. Entry times are fixed, so the same document always
// gives the same bytes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/export.h"

namespace brisel_core::sharing::export_ {

// The archive's bytes, or the zip writer's error text. Reads only `outcome` and `transcript`.
std::expected<std::string, std::string> docx(const Doc& doc, const Include& include);

// A run: bold text gets the bold property, muted text the grey 6B655F.
struct Run {
  std::string text;
  bool bold = false;
  bool muted = false;
};

// One paragraph's XML; runs whose text is empty (or holds only characters XML cannot carry) are
// left out.
std::string para(std::optional<std::string_view> style, const std::vector<Run>& runs);

// "&", "<", ">" and the double quotation mark as entities; everything else unchanged.
std::string xml_escape(std::string_view text);

}  // namespace brisel_core::sharing::export_
