// nodeswap: adds infrastructure nodes to, or replaces one in, the node list
// of this server (store parameters, configuration file, status file).
#include <cstdio>
#include <string>
#include <vector>

#include "shared/base/flags.h"
#include "shared/base/format.h"
#include "shared/base/strings.h"
#include "tools/nodeswap/nodeswap.h"

namespace {

using vyr::base::FlagSet;

void printUsage(const FlagSet& flags) {
  const std::string program = flags.Name();
  std::fputs(
      "Adds new nodes to the existing infrastructure server. This utility must be run on the VYR "
      "server.\n",
      stdout);
  vyr::base::Printf("Usage of %s:\n", program);
  vyr::base::Printf("    %s -add -infra <FQDN of new infra node> -infra <FQDN of new infra node> ...\n",
                    program);
  vyr::base::Printf("    %s -replace -new <FQDN of new infra node> -old <FQDN of old infra node>\n",
                    program);
  std::fflush(stdout);
  flags.PrintDefaults(stderr);
}

// Bad node entries are refused before anything is read or changed.
bool Valid(const char* option, const std::string& value) {
  if (vyr::error err = vyr::nodeswap::ValidateNodeList(option, value)) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags(vyr::base::BaseName(argc > 0 ? argv[0] : "nodeswap"));
  bool* add = flags.Bool("add", false, "Adds new nodes to the existing infrastructure server.");
  bool* replace = flags.Bool("replace", false, "Replaces the old ip/dns with the specified one.");
  // Every -infra counts, in order, as if the values were joined with ",".
  std::vector<std::string>* infra_values =
      flags.StringList("infra", "Enter the new server which need to be added as part of infra");
  std::string* old_node = flags.String("old", "", "Enter the dns which you want to replace");
  std::string* new_node = flags.String("new", "", "Enter the new dns which you want to replace");
  flags.SetUsage([&flags] { printUsage(flags); });
  flags.ParseOrExit(argc, argv);

  if (*add) {
    const std::string infra = vyr::base::Join(*infra_values, ",");
    if (infra.empty()) {
      printUsage(flags);
      return 1;
    }
    if (!Valid("infra", infra)) return 1;
    if (vyr::error err = vyr::nodeswap::AddNodes(infra)) {
      vyr::base::Println("Failed to add new infra nodes", err);
      return 1;
    }
    vyr::base::Println("Infra nodes added successfully");
    return 0;
  }
  if (*replace) {
    if (old_node->empty() || new_node->empty()) {
      printUsage(flags);
      return 1;
    }
    // -old is only compared, byte for byte, with the entries of the list,
    // which are never validated: any entry the list holds can be replaced.
    if (!Valid("new", *new_node)) return 1;
    if (vyr::error err = vyr::nodeswap::ReplaceNode(*old_node, *new_node)) {
      vyr::base::Println(err);
      return 1;
    }
    return 0;
  }
  printUsage(flags);
  return 0;
}
