// The trust of encrypted SQL Server connections through FreeTDS.
//
// FreeTDS verifies a server's certificate only when its configuration names
// a CA file, and only a freetds.conf section (chosen with "Servername=")
// can name one: connection strings cannot, and without it an encrypted
// connection accepts any certificate. So secure SQL Server connections go
// through a private freetds.conf that this package writes: one section per
// server (host, port, TDS 7.4, encryption required, the CA file, host name
// check on), found by FreeTDS through the FREETDSCONF environment variable.
//
// SetUpFreeTdsTrust(ca_file, dir) makes the private file (in `dir`, or in a
// new private temporary folder removed at exit) and sets FREETDSCONF. It
// changes the environment: call it on the main task before other tasks
// start. `ca_file` is a PEM bundle or "system" (the platform's trust store,
// the default). Secure SQL Server connections fail while it has not run.
//
// Thread-safety: FreeTdsSection may run on any task (guarded); the file is
// replaced atomically, so a connection being made meanwhile reads either
// the old or the new text.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace vyr::configcommon {

error SetUpFreeTdsTrust(const std::string& ca_file = "system", const std::string& dir = "");

namespace internal {

// The name of the section for host:port (added when missing), or an error
// when the trust is not set up or a value cannot be written safely.
Result<std::string> FreeTdsSection(const std::string& host, const std::string& port);

}  // namespace internal
}  // namespace vyr::configcommon
