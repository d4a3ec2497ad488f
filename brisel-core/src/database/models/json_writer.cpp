/*
 * Writes JSON straight into a caller's string, without building a document first. An ObjectWriter
 * opens the brace when constructed, each field call adds a comma if needed, the key and the value,
 * and close ends the object. The writer holds a reference to the string, which must outlive it.
 * Absent optionals and non-finite numbers become null, so a key is never left without a value.
 */
#include "database/models/json_writer.h"

#include "text/unicode.h"

#include <charconv>
#include <cmath>


namespace brisel_core::database::models::json {
namespace {

// Lays out the shortest round-trip digits of a finite value. std::to_chars gives the digits; its
// own choice between fixed and scientific notation would write 100000.0 as "1e+05", so the
// layout is ours: plain decimals from 1e-5 up to 1e16, scientific ("1e21", "1.5e-7") outside.
template <typename F>
void write_number(std::string& out, F value) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a scientific double
  // For 123.45 the text is "1.2345e+02", which yields the digits "12345" and the exponent 2.
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));  // skip "d."
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // the value is 0.<digits> times 10^point
  // Whole numbers: 100000.0 has the digit "1" and point 6, so five zeros and ".0" follow. Zero has
  // point 1 and gives "0.0".
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    // The ".0" keeps a whole value recognisable as a real.
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: "12345" with point 3 gives "123.45".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.001 has point -2, so two zeros come before the digit. The smallest power of ten written
    // this way is 0.00001, with point -4.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1.5e-7 has the digits "15" and point -6, which gives "1.5e-7"; 1e16 has point 17 and gives
    // "1e16", with no plus sign.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A length of 0 marks a byte that starts no usable sequence. It becomes U+FFFD and only that
      // byte is skipped, so reading resumes at the next one; usable sequences are copied
      // unescaped.
      const std::size_t n = text::utf8_sequence_length(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void write_real(std::string& out, double value) { write_number(out, value); }
// Stays in float so that the digits are the shortest for that type: 0.1f gives 0.1, where widening
// to double first would give 0.10000000149011612.
void write_real32(std::string& out, float value) { write_number(out, value); }

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

// Must come directly before a value. The flag drops the comma before the first key, as in
// {"a":1,"b":2}.
void ObjectWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, name);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::text(std::string_view name, std::string_view value) {
  key(name);
  write_string(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::text(std::string_view name, const std::optional<std::string>& value) {
  if (!value) {
    key(name);
    out_ += "null";
    return *this;
  }
  // The explicit string_view picks the overload that writes a plain string, which also writes the
  // key.
  return text(name, std::string_view(*value));
}

ObjectWriter& ObjectWriter::integer(std::string_view name, std::int64_t value) {
  key(name);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view name, const std::optional<std::int64_t>& value) {
  if (value) return integer(name, *value);
  key(name);
  out_ += "null";
  return *this;
}

ObjectWriter& ObjectWriter::unsigned32(std::string_view name, const std::optional<std::uint32_t>& value) {
  key(name);
  out_ += value ? std::to_string(*value) : "null";
  return *this;
}

ObjectWriter& ObjectWriter::unsigned64(std::string_view name, std::uint64_t value) {
  key(name);
  out_ += std::to_string(value);
  return *this;
}

// The value goes in as it is, so it must already be one complete piece of JSON.
ObjectWriter& ObjectWriter::raw(std::string_view name, std::string_view json) {
  key(name);
  out_ += json;
  return *this;
}

ObjectWriter& ObjectWriter::real(std::string_view name, double value) {
  key(name);
  write_real(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::real(std::string_view name, const std::optional<double>& value) {
  if (value) return real(name, *value);
  key(name);
  out_ += "null";
  return *this;
}

ObjectWriter& ObjectWriter::real32(std::string_view name, const std::optional<float>& value) {
  key(name);
  if (value) write_real32(out_, *value);
  else out_ += "null";
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view name, bool value) {
  key(name);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::time(std::string_view name, DateTimeUtc value) {
  key(name);
  out_.push_back('"');
  // The time text is not escaped, so it must hold no quotes, backslashes or control characters.
  out_ += to_json_text(value);
  out_.push_back('"');
  return *this;
}

ObjectWriter& ObjectWriter::time(std::string_view name, const std::optional<DateTimeUtc>& value) {
  if (value) return time(name, *value);
  key(name);
  out_ += "null";
  return *this;
}

// Must be the last call, made once; the text is not complete JSON before it.
void ObjectWriter::close() { out_.push_back('}'); }

}  // namespace brisel_core::database::models::json
