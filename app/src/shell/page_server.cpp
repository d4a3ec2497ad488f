#include "shell/page_server.h"

#include "context/security_policy.h"
#include "shell/asset_table.h"

#include "log/log.h"
#include "text/unicode.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace app_lib::shell {
namespace {

namespace log = brisel_core::log;
constexpr std::string_view kLogTarget = "app_lib::shell::page_server";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte XX; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}


// The first thing a request does: its URL path, query and fragment cut off and percent-decoded,
// becomes the name looked up ("index.html" for the root).
std::string name_for(std::string_view url_path) {
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  if (ends_with(url_path, "/")) url_path.remove_suffix(1);
  std::string path = brisel_core::text::utf8_lossy(percent_decode(url_path));
  if (path.empty()) return "index.html";
  return path.front() == '/' ? path.substr(1) : path;
}

struct Found {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

// The first of the name, name.html, name/index.html and index.html that the table holds. The home
// page, not the not-found page, answers unknown names: the pages route on the client side.
std::expected<Found, std::string> look_up(const AssetTable& table, const std::string& name) {
  const std::array<std::string, 4> candidates{name, name + ".html", name + "/index.html", "index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::string key = "/" + candidates[i];
    if (auto bytes = table.get(key)) return Found{std::move(key), std::move(*bytes)};
    if (i + 1 < candidates.size()) {
      log::debug(kLogTarget, "asset {} not found; trying {}", candidates[i], candidates[i + 1]);
    }
  }
  std::string error = "asset not found: " + name;
  log::error(kLogTarget, "{}", error);
  return std::unexpected(std::move(error));
}

bool starts_with_bytes(const std::vector<std::uint8_t>& bytes, std::string_view signature, std::size_t at = 0) {
  return bytes.size() >= at + signature.size() &&
         std::memcmp(bytes.data() + at, signature.data(), signature.size()) == 0;
}

// The type the file's leading bytes announce, for the binary formats the pages use; empty when the
// bytes announce none (text files).
std::string_view sniffed_type(const std::vector<std::uint8_t>& bytes) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(bytes, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(bytes, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(bytes, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts_with_bytes(bytes, "OTTO"sv)) return "font/otf";
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts_with_bytes(bytes, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(bytes, "RIFF"sv) && starts_with_bytes(bytes, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(bytes, "\x00" "asm"sv)) return "application/wasm";
  return {};
}

// The type a found page is served with: SVG by name (it is text, so no signature), then the
// signature, then the extension; names with an extension not listed are served as HTML.
std::string mime_type_for(std::string_view key, const std::vector<std::uint8_t>& bytes) {
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (std::string_view sniffed = sniffed_type(bytes); !sniffed.empty()) return std::string(sniffed);
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".txt")) return "text/plain";
  if (ends_with(key, ".ico")) return "image/vnd.microsoft.icon";
  return "text/html";
}

}  // namespace

std::expected<ServedPage, std::string> serve_page(const AssetTable& table,
                                                    const context::SecurityPolicy& policy,
                                                    std::string_view url_path,
                                                    std::string_view media_origin) {
  auto found = look_up(table, name_for(url_path));
  if (!found) return std::unexpected(std::move(found.error()));

  ServedPage response;
  response.mime_type = mime_type_for(found->key, found->bytes);
  if (ends_with(found->key, ".html")) {
    response.content_security_policy = policy.header_for(table.scriptHashesFor(found->key), media_origin);
  }
  response.body = std::move(found->bytes);
  return response;
}

}  // namespace app_lib::shell
