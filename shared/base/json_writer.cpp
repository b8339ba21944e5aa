/*
 * Writes JSON values as text and reads text back into JSON values, reporting failures as errors.
 * The public Marshal functions all lead to one recursive Encoder, which appends to a single output
 * string and is told whether to break lines. The parse functions share a template that first
 * bounds the nesting, then repairs invalid UTF-8, and only then calls the nlohmann parser.
 * Utf8SequenceLength decides for both directions which bytes are valid, so writer and reader agree
 * on what becomes U+FFFD.
 */
#include "shared/base/json_writer.h"

#include <charconv>
#include <cmath>

#include "shared/base/float_text.h"

namespace vyr::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies runs of plain bytes in one go: `start` marks the run's beginning, and each escape flushes
// the run, writes its replacement and moves `start` past the bytes it replaced. Flushing later
// would put the escape ahead of the text before it.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control bytes, and <, > and & so the text is safe inside HTML
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    // Advances by one byte on failure, not by the length the lead byte promised, so a valid
    // character right after a broken sequence survives.
    const size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

Result<std::string> FloatText(double v) {
  if (!std::isfinite(v)) {
    return NewError("json: unsupported value: " + ShortestFloatText(v, 'g'));
  }
  const double abs = std::fabs(v);
  // Zero is kept out of the exponent form explicitly, since it is below 1e-6 as well.
  const char form = abs != 0 && (abs < 1e-6 || abs >= 1e21) ? 'e' : 'f';
  std::string s = ShortestFloatText(v, form);
  if (form == 'e') {
    // "1e-07" -> "1e-7"; a positive exponent here has at least two digits.
    const size_t n = s.size();
    // Looks at the last four characters: "1e-07" has "e-07" there and loses the 0, while "1.5e-10"
    // has a 1 in that place and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

template <class J>
class Encoder {
 public:
  Encoder(std::string_view prefix, std::string_view indent, bool pretty)
      : prefix_(prefix), indent_(indent), pretty_(pretty) {}

  error Encode(const J& v, int depth) {
    using Type = nlohmann::detail::value_t;
    // The outermost value has depth 0, so a number inside 1000 arrays is at depth 1000 and passes,
    // and one more array around it fails. The check comes before any descent, which bounds the
    // recursion.
    if (depth > kMaxJsonDepth) {
      return NewError("json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    switch (v.type()) {
      case Type::null:
        out += "null";
        return nullptr;
      case Type::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return nullptr;
      case Type::number_integer:
        AppendInteger(v.template get<std::int64_t>());
        return nullptr;
      case Type::number_unsigned:
        AppendInteger(v.template get<std::uint64_t>());
        return nullptr;
      case Type::number_float: {
        auto text = FloatText(v.template get<double>());
        // An error travels up through every level and leaves `out` half written; Marshal then
        // returns the error and drops the text.
        if (!text.ok()) return text.err;
        out += text.value;
        return nullptr;
      }
      case Type::string:
        AppendQuoted(out, v.template get_ref<const std::string&>());
        return nullptr;
      case Type::array: {
        if (v.empty()) {
          out += "[]";
          return nullptr;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& element : v) {
          if (!first) out.push_back(',');
          first = false;
          // Elements are indented one level deeper than their container, while the closing bracket
          // returns to the container's own `depth`. In compact mode NewLine does nothing, so both
          // layouts share this path.
          NewLine(depth + 1);
          if (error err = Encode(element, depth + 1)) return err;
        }
        NewLine(depth);
        out.push_back(']');
        return nullptr;
      }
      case Type::object: {
        if (v.empty()) {
          out += "{}";
          return nullptr;
        }
        out.push_back('{');
        bool first = true;
        // Iterators are used here because it.key() needs one; the order is that of the object type
        // J.
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out.push_back(',');
          first = false;
          NewLine(depth + 1);
          AppendQuoted(out, it.key());
          out.push_back(':');
          if (pretty_) out.push_back(' ');
          if (error err = Encode(*it, depth + 1)) return err;
        }
        NewLine(depth);
        out.push_back('}');
        return nullptr;
      }
      case Type::binary:
        return NewError("json: unsupported type: binary");
      case Type::discarded:
        break;
    }
    return NewError("json: unsupported value: discarded");
  }

  std::string out;

 private:
  template <class I>
  void AppendInteger(I n) {
    // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // to_chars cannot run out of room. It writes no terminator, hence the append up to res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
  }

  void NewLine(int depth) {
    if (!pretty_) return;
    out.push_back('\n');
    out += prefix_;
    for (int k = 0; k < depth; ++k) out += indent_;
  }

  // Views of the caller's strings, which must outlive the encoder; Marshal uses it only within its
  // own call.
  std::string_view prefix_, indent_;
  bool pretty_;
};

template <class J>
Result<std::string> Marshal(const J& value, std::string_view prefix, std::string_view indent,
                            bool pretty) {
  Encoder<J> encoder(prefix, indent, pretty);
  if (error err = encoder.Encode(value, 0)) return err;
  return std::move(encoder.out);
}

// The deepest nesting of arrays and objects, counted outside texts.
int NestingDepth(std::string_view text) {
  // Scans bytes without checking the grammar. Brackets inside texts must not count: "[[[" in
  // quotes has depth 0.
  int depth = 0, deepest = 0;
  bool in_text = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\') {
        // Skips the escaped byte, so \" does not end the text.
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// `text` with every byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD; the text itself when it is valid.
std::string_view ValidUtf8(std::string_view text, std::string& storage) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) break;
    i += len;
  }
  // Valid input is returned without a copy. Otherwise the result points into `storage`, which the
  // caller must keep alive and unchanged while using the view.
  if (i == text.size()) return text;
  storage.assign(text.substr(0, i));
  while (i < text.size()) {
    const size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) {
      storage += "\xEF\xBF\xBD";
      ++i;
    } else {
      storage.append(text.substr(i, len));
      i += len;
    }
  }
  return storage;
}

template <class J>
Result<J> Parse(std::string_view text) {
  // Must come before the parse, so that overly deep input is turned away before a value is built
  // from it.
  if (NestingDepth(text) > kMaxJsonDepth) {
    return NewError("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  std::string storage;
  const std::string_view valid = ValidUtf8(text, storage);
  try {
    // The parser throws on malformed input; the catch turns that into an error result. `storage`
    // is declared outside the try block because `valid` may point into it.
    return J::parse(valid.begin(), valid.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // Copies the message, since `what` is a view of text owned by the exception.
    return NewError(std::string(what));
  }
}

}  // namespace

size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms; they fall through to
  // 0, as do stray continuation bytes and 0xF5 and up.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The size test must stand first, as at(1) would otherwise read past a sequence cut short. The
  // narrowed second-byte range is what rejects overlong forms, surrogates and values beyond
  // Unicode.
  if (text.size() < len || at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

char32_t Utf8CodePoint(std::string_view text, size_t len) {
  // The lead byte's bits (7, 5, 4 or 3 of them), then 6 from each further byte.
  char32_t cp = static_cast<unsigned char>(text[0]);
  // The mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For E2 82 AC the lead gives 2, the next
  // byte 0x82 and the last 0x20AC, the euro sign. `len` must not be 0.
  if (len > 1) cp &= 0x7Fu >> len;
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3Fu);
  return cp;
}

Result<std::string> MarshalJson(const nlohmann::json& value) { return Marshal(value, "", "", false); }

Result<std::string> MarshalJson(const nlohmann::ordered_json& value) {
  return Marshal(value, "", "", false);
}

Result<std::string> MarshalJsonIndent(const nlohmann::json& value, std::string_view prefix,
                                      std::string_view indent) {
  return Marshal(value, prefix, indent, true);
}

Result<std::string> MarshalJsonIndent(const nlohmann::ordered_json& value, std::string_view prefix,
                                      std::string_view indent) {
  return Marshal(value, prefix, indent, true);
}

std::string QuoteJson(std::string_view text) {
  std::string out;
  // Room for the quotes and unescaped text; escapes only make the result longer, so the string may
  // still grow.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

Result<nlohmann::json> ParseJson(std::string_view text) { return Parse<nlohmann::json>(text); }

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

const char* JsonKindName(nlohmann::json::value_t type) {
  using Kind = nlohmann::json::value_t;
  switch (type) {
    case Kind::null: return "null";
    case Kind::object: return "object";
    case Kind::array: return "array";
    case Kind::string: return "string";
    case Kind::boolean: return "bool";
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float: return "number";
    default: return "value";
  }
}

}  // namespace vyr::base
