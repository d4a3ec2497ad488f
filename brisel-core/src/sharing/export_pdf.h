// The export document as a PDF 1.4 file written by hand: A4 pages of text only, in the standard
// Type 1 fonts Helvetica, Helvetica-Bold and Courier (named, not embedded) with WinAnsiEncoding,
// wrapped by measuring words with those fonts' published widths. No images, no compressed
// streams, no links, no outline; the same document always gives the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "sharing/export.h"

namespace brisel_core::sharing::export_ {

// The file's bytes. Reads only the `outcome` and `transcript` flags. Cannot fail.
std::string pdf(const Doc& doc, const Include& include);

// `text` as WinAnsiEncoding bytes: Latin-1 and the eighteen WinAnsi extras keep their byte; every
// other character (controls included) becomes "?".
std::string win_ansi(std::string_view text);

}  // namespace brisel_core::sharing::export_
