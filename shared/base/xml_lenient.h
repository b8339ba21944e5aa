// A small, lenient XML reader for the replies of the storage server's
// management files: it reads the first element of a text into a tree that
// keeps, for every element, the byte offsets of its tags, so the raw inner
// XML of any element can be handed out byte for byte.
//
// Leniency:
//   - an entity reference that is undefined or malformed stays as text
//     ("&nbsp;" and a lone "&" are kept as they are); the five predefined
//     ones and character references to XML characters are decoded;
//   - a missing end tag is supplied: an end tag that closes an element
//     further up closes every element opened inside it at that point; an
//     end tag that closes no open element is passed over;
//   - attribute values may be written without quotes (up to white space or
//     the end of the tag); an attribute without "=" gets its name as value.
// Before the first element, text, comments, processing instructions and a
// document type declaration are skipped; whatever follows the first
// element's end is ignored. Broken markup is an error: no element at all, a
// tag, comment or quoted value that never ends, a "<" that starts no name,
// and input that ends before the first element is closed.
//
// Character data: an element's text is the decoded character data directly
// inside it (CDATA sections as written), nested elements and comments left
// out; nothing is trimmed and line ends are kept as written.
//
// Thread-compatible; a parsed document never changes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/error.h"

namespace vyr::base {

struct XmlNode {
  std::string name;  // as written, prefix included
  std::vector<std::pair<std::string, std::string>> attrs;  // decoded values
  std::size_t begin = 0;        // the "<" of its start tag
  std::size_t inner_begin = 0;  // just after its start tag
  std::size_t inner_end = 0;    // where its end tag begins (or was supplied)
  std::size_t end = 0;          // just after its end tag
  std::string text;             // its own character data, decoded
  std::vector<std::size_t> children;  // indices into the document's nodes
};

class XmlDocument {
 public:
  // Reads the first element of `doc` (see the file comment).
  static Result<XmlDocument> Parse(std::string_view doc);

  const XmlNode& Root() const { return nodes_.front(); }
  // The node at an index of XmlNode::children.
  const XmlNode& Node(std::size_t index) const { return nodes_.at(index); }
  // The bytes between the start tag and the end tag, markup included.
  std::string_view Inner(const XmlNode& node) const;
  // The direct children whose local name is `local`, in document order.
  std::vector<const XmlNode*> Children(const XmlNode& node, std::string_view local) const;
  // The last direct child named `local`, or null.
  const XmlNode* Child(const XmlNode& node, std::string_view local) const;
  // The text of the last direct child named `local`; empty when there is none.
  std::string ChildText(const XmlNode& node, std::string_view local) const;

 private:
  std::string doc_;
  std::vector<XmlNode> nodes_;
};

// The part of a name after its prefix ("ns:pool" -> "pool").
std::string_view XmlLocalName(std::string_view name);
// Character data with its references decoded leniently (see above).
std::string XmlDecodeText(std::string_view raw);
// `text` with "&", "<" and ">" written as references.
std::string XmlEscapeText(std::string_view text);

}  // namespace vyr::base
