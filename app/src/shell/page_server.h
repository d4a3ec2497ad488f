// Answers the web view's requests for the application's own origin from the asset table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::context {
class SecurityPolicy;
}

namespace app_lib::shell {

class AssetTable;

// What one request is answered with.
struct ServedPage {
  std::vector<std::uint8_t> body;
  std::string mime_type;
  // The "Content-Security-Policy" header value; HTML pages only.
  std::optional<std::string> content_security_policy;
};

// Answers a request for `url_path` (percent-encoded, as in the URL; a query or fragment is ignored).
// A path that names no file falls back to the same name + ".html", + "/index.html", then to
// "/index.html". Fails with "asset not found: <name>" only when even "/index.html" is missing.
std::expected<ServedPage, std::string> serve_page(const AssetTable& table,
                                                    const context::SecurityPolicy& policy,
                                                    std::string_view url_path,
                                                    std::string_view media_origin = {});

}  // namespace app_lib::shell
