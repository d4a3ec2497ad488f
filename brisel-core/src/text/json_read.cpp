#include "text/json_read.h"

#include <algorithm>
#include <vector>

namespace brisel_core::text::json_read {
namespace {

using nlohmann::json;

// Where an object remembers its repeated keys. A NUL cannot start a key a record reads, so the
// member never shadows a real one; readers ignore members they do not know.
constexpr std::string_view kDuplicatesMember{"\0duplicates", 11};
// Where `parse_located` keeps an object's own end ([line, column]) and its members' ends.
constexpr std::string_view kEndMember{"\0end", 4};
constexpr std::string_view kMemberEndsMember{"\0member_ends", 13};

// Where the reader stands: the line and column of the last byte it took.
struct Cursor {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Walks the text for the JSON reader and keeps the cursor up to date; the reader holds a copy of the
// iterator, the cursor is shared.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, Cursor* cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    if (*at_ == '\n') {
      ++cursor_->line;
      cursor_->column = 0;
    } else {
      ++cursor_->column;
    }
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  Cursor* cursor_;
};

// The JSON reader takes a NUL byte for the end of the input and would accept whatever follows it.
// JSON text never holds one (a string writes it as \u0000), so a NUL is a fault where it stands.
std::optional<std::string> nul_fault(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_start = text.rfind('\n', at) == std::string_view::npos ? 0 : text.rfind('\n', at) + 1;
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) +
         ": syntax error while parsing value - invalid character NUL";
}

std::expected<json, std::string> parse_text(std::string_view text, bool located) {
  if (auto fault = nul_fault(text)) return std::unexpected(std::move(*fault));
  // One entry per object being read: the keys seen so far and those seen twice.
  struct Open {
    std::vector<std::string> seen;
    std::vector<std::string> repeated;
  };
  // For `located`: one entry per open container, objects with their current key and members' ends.
  struct Container {
    bool object = false;
    std::string key;
    json ends = json::object();
  };
  std::vector<Open> open;
  std::vector<Container> containers;
  Cursor cursor;
  const auto here = [&cursor] { return json::array({cursor.line, cursor.column}); };
  // A value just ended: its member of the enclosing object, if any, ends here.
  const auto value_ended = [&] {
    if (!containers.empty() && containers.back().object) containers.back().ends[containers.back().key] = here();
  };
  auto note = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        if (located) containers.push_back(Container{.object = true, .key = {}, .ends = json::object()});
        break;
      case json::parse_event_t::array_start:
        if (located) containers.push_back(Container{.object = false, .key = {}, .ends = json::object()});
        break;
      case json::parse_event_t::key: {
        auto& top = open.back();
        const auto& name = parsed.get_ref<const std::string&>();
        if (std::find(top.seen.begin(), top.seen.end(), name) != top.seen.end()) {
          top.repeated.push_back(name);
        } else {
          top.seen.push_back(name);
        }
        if (located) containers.back().key = name;
        break;
      }
      case json::parse_event_t::object_end:
        if (!open.back().repeated.empty()) parsed[std::string(kDuplicatesMember)] = open.back().repeated;
        open.pop_back();
        if (located) {
          parsed[std::string(kMemberEndsMember)] = std::move(containers.back().ends);
          parsed[std::string(kEndMember)] = here();
          containers.pop_back();
          value_ended();
        }
        break;
      case json::parse_event_t::array_end:
        if (located) {
          containers.pop_back();
          value_ended();
        }
        break;
      case json::parse_event_t::value:
        if (located) value_ended();
        break;
    }
    return true;
  };
  try {
    if (!located) return json::parse(text.begin(), text.end(), note);
    return json::parse(CountingIterator(text.data(), &cursor), CountingIterator(text.data() + text.size(), &cursor), note);
  } catch (const json::exception& e) {
    return std::unexpected(reader_message(e));
  }
}

}  // namespace

std::expected<json, std::string> parse(std::string_view text) { return parse_text(text, false); }

std::expected<json, std::string> parse_located(std::string_view text) { return parse_text(text, true); }

std::string where(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const json* at = nullptr;
  if (auto ends = object.find(std::string(kMemberEndsMember)); ends != object.end()) {
    if (auto member = ends->find(std::string(key)); member != ends->end()) at = &*member;
  }
  if (!at) {
    auto end = object.find(std::string(kEndMember));
    if (end == object.end()) return {};
    at = &*end;
  }
  return " at line " + std::to_string((*at)[0].get<std::size_t>()) + ", column " + std::to_string((*at)[1].get<std::size_t>());
}

std::optional<std::string> duplicated(const json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(kDuplicatesMember));
  if (it == object.end()) return std::nullopt;
  for (const auto& name : *it) {
    const auto& text = name.get_ref<const std::string&>();
    if (std::find(keys.begin(), keys.end(), text) != keys.end()) return text;
  }
  return std::nullopt;
}

std::string reader_message(const json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

std::string_view kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    case json::value_t::number_float: return "a floating point number";
    default: return "an integer";
  }
}

std::string invalid_type(std::string_view key, const json& value, std::string_view expected) {
  return "invalid type: " + std::string(kind_of(value)) + ", expected " + std::string(expected) + " for `" + std::string(key) + "`";
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

}  // namespace brisel_core::text::json_read
