// The trust of encrypted SQL Server connections through FreeTDS.
//
// FreeTDS verifies a server's certificate only when its configuration names
// a CA file, and only a freetds.conf section (chosen with "Servername=")
// can name one: FreeTDS 1.3 takes no CA file from a connection string (it
// ignores such keys) nor from the environment, and an encrypted connection
// without one accepts any certificate. So secure SQL Server connections go
// through a private freetds.conf with one section per server (host, port,
// TDS 7.4, encryption required, the CA file, host name check on).
//
// That file lives only in memory: an anonymous in-memory file of this
// process (memfd, close-on-exec), which FreeTDS opens as /proc/self/fd/N
// through the FREETDSCONF environment variable. Nothing is written to a
// disk, so nothing is left behind, however the process ends. (Without
// /proc, FreeTDS cannot read it and secure SQL Server connections fail.)
//
// SetUpFreeTdsTrust(ca_file) makes the file and sets FREETDSCONF; called
// again it starts over with the new CA file. It changes the environment:
// call it on the main task before other tasks start. `ca_file` is a PEM
// bundle or "system" (the platform's trust store, the default). Secure SQL
// Server connections fail while it has not run.
//
// Thread-safety: FreeTdsSection may run on any task (guarded); the file is
// replaced as a whole (a new in-memory file moved onto the same descriptor
// number), so a connection being made meanwhile reads either the old or
// the new text.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace vyr::db {

error SetUpFreeTdsTrust(const std::string& ca_file = "system");

// Whether a connection to the database address `address` with the secure
// flag `secure` needs that trust: an encrypted SQL Server one, that is the
// flag exactly "yes" and an address in the SQL Server form (no ":"; a MySQL
// address is "host:port").
bool NeedsFreeTdsTrust(const std::string& address, const std::string& secure);

namespace internal {

// The name of the section for host:port (added when missing), or an error
// when the trust is not set up or a value cannot be written safely.
Result<std::string> FreeTdsSection(const std::string& host, const std::string& port);

}  // namespace internal
}  // namespace vyr::db
