// The text forms of the export document: the Markdown file, the plain-text e-mail recap and the
// mailto link that carries it, and the bracketed time stamp every export prints. All are pure
// functions: no file, database or clock is read, and none fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sharing/export.h"

namespace brisel_core::sharing::export_ {

// "[mm:ss] " up to 3599 s, "[h:mm:ss] " from 3600 s on (seconds rounded down); empty text for no
// time, a negative one or one that is not a number.
std::string stamp(std::optional<double> seconds);

// The Markdown document; `include` decides whether the outcome sections and the transcript appear.
std::string markdown(const Doc& doc, const Include& include);

// Title, date line, then actions, decisions, summary and notes: no times, no transcript.
std::string email_recap(const Doc& doc);

// "mailto:?subject=<title>&body=<recap>", both percent-encoded; no recipient.
std::string mailto(const Doc& doc);
std::string mailto_for(std::string_view subject, std::string_view body);

// Every UTF-8 byte outside A-Z, a-z, 0-9 and "-._~" as "%XX" in upper-case hexadecimal.
std::string url_encode(std::string_view text);

}  // namespace brisel_core::sharing::export_
