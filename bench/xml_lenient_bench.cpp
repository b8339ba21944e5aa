// xml_lenient_bench: the lenient XML reader on a 1 MB reply of the storage
// server, against reading the same bytes from a file.
//
// Two replies of the same size: a list of cluster resources as the
// management files answer it, and a reply of open elements followed by as
// many end tags that close none of them (the shape that once cost a scan
// of every open element per end tag). For each it prints the median and
// p90 of the read and of the parse, in milliseconds, and the ratio of the
// medians. See README.md.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "shared/base/files.h"
#include "shared/base/xml_lenient.h"

namespace {

using namespace vyr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplySize = 1 << 20;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// <clusterConfig><listClusterResources> with resource entries up to the
// size, then the result and the end tags.
std::string ResourceList() {
  std::string out = "<clusterConfig><listClusterResources>";
  const std::string tail =
      "<result value=ok><description>fine</description></result>"
      "</listClusterResources></clusterConfig>";
  for (int i = 0;; ++i) {
    const std::string entry = fmt::format(
        "<resourceInfo><name>R{0}</name><resourceType>pool</resourceType>"
        "<distinguishedName>cn=R{0},ou=cluster,o=lorvane</distinguishedName>"
        "<poolName>POOL_{0}</poolName><ipAddress>10.0.{1}.{2}</ipAddress>"
        "<status>running</status></resourceInfo>\n",
        i, (i / 250) % 250, i % 250 + 1);
    if (out.size() + entry.size() + tail.size() > kReplySize) break;
    out += entry;
  }
  return out + tail;
}

// <qakReply>, then <a> n times and </b> n times, then </qakReply>.
std::string UnmatchedEndTags() {
  const std::size_t n = (kReplySize - 21) / 7;
  std::string out = "<qakReply>";
  out.reserve(kReplySize);
  for (std::size_t i = 0; i < n; ++i) out += "<a>";
  for (std::size_t i = 0; i < n; ++i) out += "</b>";
  return out + "</qakReply>";
}

struct Row {
  const char* name;
  std::string reply;
};

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("xml_lenient_bench", "usage: xml_lenient_bench [--rounds N]");
  int rounds = 21;
  bench::ParseFlags(argc, argv, {{"--rounds", nullptr, &rounds}});

  char dir[] = "/tmp/xml-lenient-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) bench::Fail("make a temporary folder", NewError("mkdtemp"));
  const std::string file = std::string(dir) + "/reply.xml";

  const std::vector<Row> rows = {{"resource list", ResourceList()},
                                 {"unmatched end tags", UnmatchedEndTags()}};
  std::printf("%-20s %8s %10s %10s %10s %10s %8s\n", "reply", "bytes", "read med",
              "read p90", "parse med", "parse p90", "ratio");
  for (const Row& row : rows) {
    if (!(std::ofstream(file, std::ios::binary) << row.reply)) {
      bench::Fail("write " + file, NewError("write failed"));
    }
    bench::Samples read, parse;
    for (int i = -1; i < rounds; ++i) {  // round -1 warms up
      auto start = Clock::now();
      auto bytes = base::ReadFile(file);
      const double read_ms = MillisSince(start);
      if (!bytes.ok()) bench::Fail("read " + file, bytes.err);
      start = Clock::now();
      auto doc = base::XmlDocument::Parse(bytes.value);
      const double parse_ms = MillisSince(start);
      if (!doc.ok()) bench::Fail(std::string("parse the ") + row.name, doc.err);
      if (i >= 0) {
        read.Add(read_ms);
        parse.Add(parse_ms);
      }
    }
    std::printf("%-20s %8zu %10.3f %10.3f %10.3f %10.3f %7.1fx\n", row.name, row.reply.size(),
                read.Median(), read.P90(), parse.Median(), parse.P90(),
                parse.Median() / read.Median());
  }
  std::printf("load average: %s\n", bench::LoadAverage().c_str());
  std::remove(file.c_str());
  ::rmdir(dir);
  return 0;
}
