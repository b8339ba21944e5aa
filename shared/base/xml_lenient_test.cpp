#include "shared/base/xml_lenient.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vyr::base {
namespace {

TEST(XmlLenientTest, RootInnerIsTheRawBytes) {
  struct Case {
    std::string doc;
    std::string root;
    std::string inner;
  };
  const std::vector<Case> cases = {
      {"<a>x</a>", "a", "x"},
      {"<a/>", "a", ""},
      {"<a></a>", "a", ""},
      // Declaration, comment, white space and stray text before the element.
      {"<?xml version=\"1.0\"?>\n<!-- hi --> junk <r k=v>1</r>", "r", "1"},
      {"<!DOCTYPE r><r>y</r>trailing <b>ignored", "r", "y"},
      // Markup, references, comments and CDATA inside stay byte for byte.
      {"<q><x a='1'>&amp;&#112;&bogus;</x><!--c--><![CDATA[<z>]]>\r\n</q>", "q",
       "<x a='1'>&amp;&#112;&bogus;</x><!--c--><![CDATA[<z>]]>\r\n"},
      // A missing end tag inside is supplied; the inner bytes do not change.
      {"<q><a><b>t</q>", "q", "<a><b>t"},
      // An end tag that closes nothing open is passed over.
      {"<q>a</nope>b</q>", "q", "a</nope>b"},
      {"<ns:q xmlns:ns=\"u\">v</ns:q>", "ns:q", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = XmlDocument::Parse(c.doc);
    ASSERT_TRUE(doc.ok()) << ErrorText(doc.err);
    EXPECT_EQ(doc.value.Root().name, c.root);
    EXPECT_EQ(doc.value.Inner(doc.value.Root()), c.inner);
  }
}

TEST(XmlLenientTest, BrokenMarkupFails) {
  const std::vector<std::string> docs = {
      "",
      "   \n",
      "just text",
      "<!-- only a comment -->",
      "<a>",                  // ends inside the element
      "<a><b></b>",           // ditto, with a child closed
      "<a>text</b>",          // the end tag closes nothing: still open at the end
      "<a",                   // unterminated tag
      "<a b=\"x>y</a>",       // unterminated quoted value
      "<a><!-- never closed",
      "<a><![CDATA[ never closed",
      "< a></a>",             // "<" that starts no name
      "<a>1 < 2</a>",
      "</a>",
  };
  for (const std::string& d : docs) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(XmlDocument::Parse(d).ok());
  }
}

TEST(XmlLenientTest, ErrorsTellWhere) {
  EXPECT_EQ(ErrorText(XmlDocument::Parse("").err), "XML syntax error: no element");
  EXPECT_EQ(ErrorText(XmlDocument::Parse("<qakReply><x>").err),
            "XML syntax error at byte 13: unexpected end of input inside <qakReply>");
}

TEST(XmlLenientTest, TextIsDecodedCharacterData) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"  padded \n", "  padded \n"},  // never trimmed
      {"A&amp;B &lt;&gt;&quot;&apos;", "A&B <>\"'"},
      {"&#112;&#x70;&#X70;", "pp&#X70;"},  // "X" is no hex mark
      {"&#233;&#x1F600;", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"&nbsp;&bogus;", "&nbsp;&bogus;"},  // unknown entities kept
      {"a & b &amp c &;", "a & b &amp c &;"},  // malformed ones too
      {"&#0;&#xD800;&#99999999;&#;", "&#0;&#xD800;&#99999999;&#;"},  // no XML character
      {"&&amp;", "&&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(XmlDecodeText(c.raw), c.text);
    auto doc = XmlDocument::Parse("<t>" + c.raw + "</t>");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc.value.Root().text, c.text);
  }
}

TEST(XmlLenientTest, TextLeavesOutNestedElementsAndComments) {
  auto doc = XmlDocument::Parse("<t>a<x>inner</x>b<!-- c -->c<![CDATA[&amp;<]]></t>");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value.Root().text, "abc&amp;<");
}

TEST(XmlLenientTest, DirectChildrenByLocalName) {
  const std::string xml =
      "<root><p:item>1</p:item><other><item>deep</item></other><item>2</item>"
      "<item/><single>a</single><single>b</single></root>";
  auto doc = XmlDocument::Parse(xml);
  ASSERT_TRUE(doc.ok());
  const XmlDocument& d = doc.value;
  std::vector<std::string> texts;
  for (const XmlNode* n : d.Children(d.Root(), "item")) texts.push_back(n->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", ""}));
  EXPECT_EQ(d.ChildText(d.Root(), "single"), "b");  // the last one
  EXPECT_EQ(d.ChildText(d.Root(), "missing"), "");
  EXPECT_EQ(d.Child(d.Root(), "missing"), nullptr);
}

TEST(XmlLenientTest, SuppliedEndTagsCloseAtTheOuterEndTag) {
  // <b> and <c> never end; </a> closes them where it begins.
  const std::string xml = "<r><a><b>x<c>y</a><d>z</d></r>";
  auto doc = XmlDocument::Parse(xml);
  ASSERT_TRUE(doc.ok());
  const XmlDocument& d = doc.value;
  const XmlNode* a = d.Child(d.Root(), "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(d.Inner(*a), "<b>x<c>y");
  const XmlNode* b = d.Child(*a, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(d.Inner(*b), "x<c>y");
  EXPECT_EQ(b->text, "x");
  EXPECT_EQ(d.ChildText(*b, "c"), "y");
  EXPECT_EQ(d.ChildText(d.Root(), "d"), "z");  // a sibling, not a child of <c>
}

// End tags that close nothing open cost the same however many elements are
// open: a reply of this shape is read in about as long as any other of its
// size (a scan of the open elements at each such tag would take minutes).
TEST(XmlLenientTest, UnmatchedEndTagsOverManyOpenElements) {
  constexpr int kTags = 200000;
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string inner;
  };
  const std::vector<Case> cases = {
      {"each open followed by an unmatched close", repeat("<a></b>", kTags)},
      {"all opens, then all unmatched closes", repeat("<a>", kTags) + repeat("</b>", kTags)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // </r> closes the root and, where it begins, every <a> left open.
    auto doc = XmlDocument::Parse("<r>" + c.inner + "</r>");
    ASSERT_TRUE(doc.ok()) << ErrorText(doc.err);
    const XmlDocument& d = doc.value;
    EXPECT_EQ(d.Inner(d.Root()), c.inner);
    EXPECT_EQ(d.Root().end, c.inner.size() + 7);
    // The <a> elements nest, each the only child of the one before, and
    // all end where </r> begins.
    const XmlNode* node = &d.Root();
    int depth = 0, misplaced = 0;
    while (node->children.size() == 1) {
      node = &d.Node(node->children[0]);
      ++depth;
      if (node->name != "a" || node->inner_end != 3 + c.inner.size()) ++misplaced;
    }
    EXPECT_EQ(depth, kTags);
    EXPECT_EQ(misplaced, 0);
  }
}

TEST(XmlLenientTest, Attributes) {
  auto doc = XmlDocument::Parse(
      "<r a=\"1\" b='x&amp;y' c=bare d = spaced e f=last/>");
  ASSERT_TRUE(doc.ok()) << ErrorText(doc.err);
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(doc.value.Root().attrs, (Attrs{{"a", "1"},
                                           {"b", "x&y"},
                                           {"c", "bare"},
                                           {"d", "spaced"},
                                           {"e", "e"},
                                           {"f", "last"}}));
  auto unquoted = XmlDocument::Parse("<r v=a>b</r>");
  ASSERT_TRUE(unquoted.ok());
  EXPECT_EQ(unquoted.value.Root().attrs.at(0).second, "a");
  EXPECT_EQ(unquoted.value.Root().text, "b");
}

TEST(XmlLenientTest, EscapeText) {
  EXPECT_EQ(XmlEscapeText("A&B <p> \"q\" 'r'"), "A&amp;B &lt;p&gt; \"q\" 'r'");
}

}  // namespace
}  // namespace vyr::base
