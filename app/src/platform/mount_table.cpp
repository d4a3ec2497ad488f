/*
 * Reads the mount table line by line, splits each line into fields at white space and keeps the
 * four that callers need, dropping lines too short or without a separator.
 */
#include "platform/mount_table.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace app_lib::platform::mount_table {

namespace {

// Mount points escape space, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // In "my\040disk" the digits 040 are octal for 32, a space. A backslash without three octal
    // digits after it is kept as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>(std::stoi(std::string(digits), nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::optional<Mount> parse(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(std::move(field));
  // Optional fields start at index 6 and vary in number, so the lone "-" is searched for from
  // there: with one optional field it is at 7, the type at 8 and the source at 9.
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (fields.size() < 6 || dash + 2 >= fields.size()) return std::nullopt;
  return Mount{fields[2], unescape(fields[4]), fields[dash + 1], fields[dash + 2]};
}

}  // namespace

std::vector<Mount> read(const std::filesystem::path& proc_root) {
  std::vector<Mount> mounts;
  std::ifstream table(proc_root / "self" / "mountinfo");
  for (std::string line; table && std::getline(table, line);) {
    if (auto mount = parse(line)) mounts.push_back(std::move(*mount));
  }
  return mounts;
}

}  // namespace app_lib::platform::mount_table
