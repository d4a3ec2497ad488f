/*
 * Holds the base content security policy and turns it into a header value for each page. Serving
 * does not change the configured directives: each header starts from a copy, gains the media
 * origin and the page's script hashes, and is then rendered as text. Script sources are split and
 * joined again so that they can be compared one by one.
 */
#include "context/security_policy.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace app_lib::context {
namespace {

// Runs of blanks and tabs count as one separator. The views point into the given text, which must
// stay alive and unchanged while they are used.
std::vector<std::string_view> split_sources(std::string_view text) {
  std::vector<std::string_view> sources;
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t start = text.find_first_not_of(" \t", p);
    if (start == std::string_view::npos) break;
    // The last source has no blank after it; the search then gives npos, which min brings down to
    // the text's size.
    std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    sources.push_back(text.substr(start, end - start));
    p = end;
  }
  return sources;
}

std::string join(const std::vector<std::string_view>& sources) {
  std::string text;
  for (std::string_view source : sources) {
    if (!text.empty()) text += ' ';
    text += source;
  }
  return text;
}

}  // namespace

SecurityPolicy SecurityPolicy::configured() {
  // The loopback sources name "localhost", never 127.0.0.1: the policy compares host names, and this
  // is the name the local model server, the legacy back end and the pages all use.
  return SecurityPolicy(Directives{
      {"default-src", "'self'"},
      {"connect-src",
       "'self' ipc: http://ipc.localhost http://localhost:11434 http://localhost:5167 "
       "http://localhost:8178 https://ollama.com"},
      {"img-src", "'self' asset: https://asset.localhost data:"},
      {"media-src", "'self' asset: http://asset.localhost https://asset.localhost"},
      {"style-src", "'self' 'unsafe-inline'"},
  });
}

SecurityPolicy::SecurityPolicy(Directives directives) : directives_(std::move(directives)) {}

std::string SecurityPolicy::header_for(std::span<const std::string> script_hashes, std::string_view media_origin) const {
  Directives completed = directives_;
  if (!media_origin.empty()) {
    for (const char* directive : {"img-src", "media-src"}) {
      // Indexing creates a directive the policy lacks, which then holds the media origin alone
      // without a leading blank.
      std::string& sources = completed[directive];
      sources += sources.empty() ? "" : " ";
      sources += media_origin;
    }
  }
  std::string& script_src = completed["script-src"];
  std::vector<std::string_view> sources = split_sources(script_src);
  // Each source goes out once: a page may hold the same inline script twice.
  auto add = [&sources](std::string_view source) {
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  };
  add("'self'");
  for (const std::string& hash : script_hashes) add(hash);
  // Some views point into script_src itself; join completes a separate string before the
  // assignment overwrites that text.
  script_src = join(sources);
  return render(completed);
}

std::string SecurityPolicy::render(const Directives& directives) {
  std::string header;
  // The map is sorted by name, so equal directives give equal header text.
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    header += ' ';
    header += sources;
  }
  return header;
}

}  // namespace app_lib::context
