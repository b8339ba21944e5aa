// chainjoin: writes the verified certificate chain of a leaf certificate,
// built from a directory of authority certificates, to a chain file.
#include <string>

#include "shared/base/flags.h"
#include "shared/base/format.h"
#include "tools/chainjoin/chainjoin.h"

int main(int argc, char** argv) {
  vyr::base::FlagSet flags(vyr::base::BaseName(argc > 0 ? argv[0] : "chainjoin"));
  std::string* dir =
      flags.String("dir", "", "path to the directory containing all authorities certificates");
  std::string* chain = flags.String("chain", "", "path to create the new chained certificate in");
  std::string* leaf = flags.String("leaf", "", "path to the leaf certificate");
  flags.ParseOrExit(argc, argv);
  if (vyr::error err = vyr::chainjoin::mergeCert(*dir, *chain, *leaf)) {
    vyr::base::Println(err);
    return 1;
  }
  return 0;
}
