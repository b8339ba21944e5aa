// vyrhealth: checks this server of the product in one pass and prints its
// verdict, or writes it to the health file with -web.
#include <string>

#include "shared/base/command.h"
#include "shared/base/flags.h"
#include "shared/base/http.h"
#include "tools/vyrhealth/backends.h"
#include "tools/vyrhealth/request.h"
#include "tools/vyrhealth/vyrhealth.h"

int main(int argc, char** argv) {
  namespace vh = vyr::vyrhealth;
  vyr::base::FlagSet flags(vyr::base::BaseName(argc > 0 ? argv[0] : "vyrhealth"));
  vh::Options options;
  vh::DefineFlags(flags, options);
  flags.ParseOrExit(argc, argv);

  // libcurl's process-wide set-up, before any task starts.
  vyr::base::HttpGlobalInit();
  vh::Paths paths;
  vh::HttpRequester requester(paths.tls);
  vh::HealthRun run(options, paths, vyr::base::SystemCommandRunner(), requester,
                    vh::ProductBackends());
  return run.Main();
}
