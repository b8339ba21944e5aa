#include "shared/base/xml_lenient.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/base/strings.h"

namespace vyr::base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool EndsName(char c) { return IsSpace(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

bool IsXmlChar(unsigned long cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The decoded form of the reference body `ref` (between "&" and ";"), or
// false when it is none we know.
bool DecodeReference(std::string_view ref, std::string& out) {
  if (ref == "amp") return out += '&', true;
  if (ref == "lt") return out += '<', true;
  if (ref == "gt") return out += '>', true;
  if (ref == "quot") return out += '"', true;
  if (ref == "apos") return out += '\'', true;
  if (ref.size() < 2 || ref[0] != '#') return false;
  std::string_view digits = ref.substr(1);
  int base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 8) return false;
  unsigned long cp = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    cp = cp * base + d;
  }
  if (!IsXmlChar(cp)) return false;
  AppendUtf8(out, static_cast<char32_t>(cp));
  return true;
}

error Broken(std::string_view what, std::size_t at) {
  return NewError("XML syntax error at byte " + std::to_string(at) + ": " + std::string(what));
}

class Parser {
 public:
  Parser(std::string_view doc, std::vector<XmlNode>& nodes) : doc_(doc), nodes_(nodes) {}

  error Run() {
    while (pos_ < doc_.size()) {
      const std::size_t lt = doc_.find('<', pos_);
      if (lt == std::string_view::npos) break;
      if (stack_.empty()) {
        pos_ = lt;
      } else {
        Text(doc_.substr(pos_, lt - pos_));
        pos_ = lt;
      }
      if (error err = Markup()) return err;
      if (done_) return nullptr;
    }
    if (nodes_.empty()) return NewError("XML syntax error: no element");
    return Broken("unexpected end of input inside <" + nodes_[stack_.front()].name + ">",
                  doc_.size());
  }

 private:
  void Text(std::string_view raw) {
    if (!raw.empty()) nodes_[stack_.back()].text += XmlDecodeText(raw);
  }

  // The markup at pos_ ("<").
  error Markup() {
    const std::size_t lt = pos_;
    std::string_view rest = doc_.substr(lt);
    if (rest.starts_with("<!--")) {
      const std::size_t close = doc_.find("-->", lt + 4);
      if (close == std::string_view::npos) return Broken("unterminated comment", lt);
      pos_ = close + 3;
      return nullptr;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t close = doc_.find("]]>", lt + 9);
      if (close == std::string_view::npos) return Broken("unterminated CDATA section", lt);
      if (!stack_.empty()) nodes_[stack_.back()].text += doc_.substr(lt + 9, close - lt - 9);
      pos_ = close + 3;
      return nullptr;
    }
    if (rest.starts_with("<?")) {
      const std::size_t close = doc_.find("?>", lt + 2);
      if (close == std::string_view::npos) return Broken("unterminated processing instruction", lt);
      pos_ = close + 2;
      return nullptr;
    }
    if (rest.starts_with("<!")) {
      const std::size_t close = doc_.find('>', lt + 2);
      if (close == std::string_view::npos) return Broken("unterminated declaration", lt);
      pos_ = close + 1;
      return nullptr;
    }
    if (rest.starts_with("</")) return EndTag(lt);
    return StartTag(lt);
  }

  std::string_view Name(std::size_t& at) {
    const std::size_t from = at;
    while (at < doc_.size() && !EndsName(doc_[at])) ++at;
    return doc_.substr(from, at - from);
  }

  void SkipSpace(std::size_t& at) {
    while (at < doc_.size() && IsSpace(doc_[at])) ++at;
  }

  error EndTag(std::size_t lt) {
    std::size_t at = lt + 2;
    const std::string_view name = Name(at);
    if (name.empty()) return Broken("invalid end tag name", lt);
    SkipSpace(at);
    if (at >= doc_.size() || doc_[at] != '>') return Broken("unterminated end tag </" + std::string(name) + ">", lt);
    pos_ = at + 1;
    if (stack_.empty()) return Broken("unexpected end tag </" + std::string(name) + ">", lt);
    // The count tells at once whether the tag closes anything, so a run of
    // stray end tags costs one look-up each; the walk down the stack then
    // stops at the innermost open element of that name, and every element
    // it passes is closed here, so each element is walked over only once.
    const auto open = open_names_.find(name);
    if (open == open_names_.end() || open->second == 0) return nullptr;  // passed over
    std::size_t depth = stack_.size();
    while (nodes_[stack_[depth - 1]].name != name) --depth;
    while (stack_.size() >= depth) {
      XmlNode& node = nodes_[stack_.back()];
      node.inner_end = lt;
      node.end = stack_.size() == depth ? pos_ : lt;
      --open_names_.find(std::string_view(node.name))->second;
      stack_.pop_back();
    }
    if (stack_.empty()) done_ = true;
    return nullptr;
  }

  error StartTag(std::size_t lt) {
    std::size_t at = lt + 1;
    const std::string_view name = Name(at);
    if (name.empty()) return Broken("invalid tag name", lt);
    XmlNode node;
    node.name = std::string(name);
    node.begin = lt;
    bool empty = false;
    for (;;) {
      SkipSpace(at);
      if (at >= doc_.size()) return Broken("unterminated tag <" + node.name + ">", lt);
      const char c = doc_[at];
      if (c == '>') {
        ++at;
        break;
      }
      if (c == '/') {
        if (at + 1 < doc_.size() && doc_[at + 1] == '>') {
          empty = true;
          at += 2;
          break;
        }
        ++at;  // a stray "/" inside the tag
        continue;
      }
      std::string_view attr = Name(at);
      if (attr.empty()) return Broken("invalid attribute in <" + node.name + ">", at);
      SkipSpace(at);
      if (at >= doc_.size() || doc_[at] != '=') {
        node.attrs.emplace_back(std::string(attr), std::string(attr));
        continue;
      }
      ++at;
      SkipSpace(at);
      if (at >= doc_.size()) return Broken("unterminated tag <" + node.name + ">", lt);
      std::string_view raw;
      if (doc_[at] == '"' || doc_[at] == '\'') {
        const std::size_t close = doc_.find(doc_[at], at + 1);
        if (close == std::string_view::npos) return Broken("unterminated attribute value", at);
        raw = doc_.substr(at + 1, close - at - 1);
        at = close + 1;
      } else {
        const std::size_t from = at;
        while (at < doc_.size() && !IsSpace(doc_[at]) && doc_[at] != '>' &&
               !(doc_[at] == '/' && at + 1 < doc_.size() && doc_[at + 1] == '>')) {
          ++at;
        }
        raw = doc_.substr(from, at - from);
      }
      node.attrs.emplace_back(std::string(attr), XmlDecodeText(raw));
    }
    pos_ = at;
    node.inner_begin = at;
    const std::size_t index = nodes_.size();
    if (!stack_.empty()) nodes_[stack_.back()].children.push_back(index);
    nodes_.push_back(std::move(node));
    if (empty) {
      nodes_[index].inner_end = at;
      nodes_[index].end = at;
      if (stack_.empty()) done_ = true;
    } else {
      stack_.push_back(index);
      ++open_names_[name];
    }
    return nullptr;
  }

  std::string_view doc_;
  std::vector<XmlNode>& nodes_;
  std::vector<std::size_t> stack_;
  // How many elements of each name are on stack_ (keys view doc_).
  std::unordered_map<std::string_view, std::size_t> open_names_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

std::string_view XmlLocalName(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string XmlDecodeText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    i = amp + 1;
    std::size_t end = i;
    while (end < raw.size() && end - i <= 10 && raw[end] != ';' && raw[end] != '&' &&
           raw[end] != '<' && !IsSpace(raw[end])) {
      ++end;
    }
    if (end < raw.size() && raw[end] == ';' && DecodeReference(raw.substr(i, end - i), out)) {
      i = end + 1;
    } else {
      out += '&';  // kept as text; what follows is read on as usual
    }
  }
  return out;
}

std::string XmlEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<XmlDocument> XmlDocument::Parse(std::string_view doc) {
  XmlDocument parsed;
  parsed.doc_ = std::string(doc);
  Parser parser(parsed.doc_, parsed.nodes_);
  if (error err = parser.Run()) return err;
  return parsed;
}

std::string_view XmlDocument::Inner(const XmlNode& node) const {
  return std::string_view(doc_).substr(node.inner_begin, node.inner_end - node.inner_begin);
}

std::vector<const XmlNode*> XmlDocument::Children(const XmlNode& node,
                                                  std::string_view local) const {
  std::vector<const XmlNode*> out;
  for (std::size_t i : node.children) {
    if (XmlLocalName(nodes_[i].name) == local) out.push_back(&nodes_[i]);
  }
  return out;
}

const XmlNode* XmlDocument::Child(const XmlNode& node, std::string_view local) const {
  const XmlNode* last = nullptr;
  for (std::size_t i : node.children) {
    if (XmlLocalName(nodes_[i].name) == local) last = &nodes_[i];
  }
  return last;
}

std::string XmlDocument::ChildText(const XmlNode& node, std::string_view local) const {
  const XmlNode* child = Child(node, local);
  return child ? child->text : std::string();
}

}  // namespace vyr::base
