// Feeds arbitrary bytes to the lenient XML reader and to the readers of the
// management files' replies built on it. Every input must be refused or
// read without reading outside it; an accepted document's offsets nest
// (every element lies inside its parent's inner XML) and the reply's inner
// XML is a slice of the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/xml_lenient.h"
#include "shared/manage/manage.h"
#include "shared/vfs/vfs.h"
#include "shared/vlog/vlog.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every element lies inside its parent's inner XML, after its elder sibling.
void CheckTree(const vyr::base::XmlDocument& doc, std::size_t size) {
  struct Span {
    const vyr::base::XmlNode* node;
    std::size_t from, to;
  };
  std::vector<Span> todo{{&doc.Root(), 0, size}};
  while (!todo.empty()) {
    const Span s = todo.back();
    todo.pop_back();
    const vyr::base::XmlNode& n = *s.node;
    Check(s.from <= n.begin && n.begin < n.inner_begin && n.inner_begin <= n.inner_end &&
          n.inner_end <= n.end && n.end <= s.to);
    std::size_t from = n.inner_begin;
    for (std::size_t i : n.children) {
      const vyr::base::XmlNode& child = doc.Node(i);
      todo.push_back({&child, from, n.inner_end});
      from = child.end;
    }
    (void)doc.ChildText(n, "name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static vyr::vlog::Logger request{std::fopen("/dev/null", "w"), "panic", "manage_xml_fuzz"};
  (void)vyr::vlog::VlogInit(request);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = vyr::base::XmlDocument::Parse(input);
  if (doc.ok()) {
    const vyr::base::XmlNode& root = doc.value.Root();
    CheckTree(doc.value, input.size());
    Check(input.substr(root.inner_begin, root.inner_end - root.inner_begin) ==
          doc.value.Inner(root));
  }
  auto inner = vyr::manage::DecodeReply(input, "qakReply");
  if (inner.ok()) Check(input.find(inner.value) != std::string_view::npos);
  (void)vyr::vfs::ParseConfigData(input);
  (void)vyr::vfs::ParseManageData(input);
  (void)vyr::vfs::ParsePoolData(input);
  const std::string text = vyr::base::XmlDecodeText(input);
  Check(text.size() <= input.size() || input.find('&') != std::string_view::npos);
  return 0;
}
