// The content security policy of the pages: what they may load and where they may connect. Fixed at
// build time; the shell sends it with every HTML page it serves, completed with that page's script
// hashes.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::context {

class SecurityPolicy {
 public:
  // Directive name -> its sources, one text separated by single blanks.
  using Directives = std::map<std::string, std::string, std::less<>>;

  // The policy this program is configured with: default-src, connect-src, img-src, media-src and
  // style-src. There is no script-src; serving adds one per page.
  static SecurityPolicy configured();

  // A policy of exactly these directives.
  explicit SecurityPolicy(Directives directives);

  // The directives as configured.
  const Directives& directives() const { return directives_; }

  // The "Content-Security-Policy" header value for one page: the configured directives, with script-src
  // (created when missing) holding 'self' and then each of `script_hashes` not already there, and,
  // when given, `media_origin` added to img-src and media-src.
  std::string header_for(std::span<const std::string> script_hashes, std::string_view media_origin = {}) const;

  // Renders directives as a header value: "name sources", joined by "; ".
  static std::string render(const Directives& directives);

 private:
  Directives directives_;
};

}  // namespace app_lib::context
