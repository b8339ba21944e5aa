// chainjoin: builds the chain file of a leaf certificate from a directory of
// certificate-authority certificates.
//
// Every certificate of the directory's entries (all of them, in the order
// the directory lists them; a subdirectory or an unreadable entry ends the
// run) goes into one of two pools:
//   - roots: authority key identifier equal to the subject key identifier
//     byte for byte (neither present counts as equal);
//   - intermediates: all others, also a self-signed certificate with a
//     subject key identifier but no authority key identifier.
// The first certificate of the leaf file is then verified by OpenSSL's path
// validation: the root pool is the only trust store (no default paths) and
// each of its certificates is an anchor of its own (partial chains), the
// intermediates are untrusted, the purpose is the TLS server's, at the
// current time, with no host name. The server purpose also checks the
// leaf's key usage: a leaf whose keyUsage allows none of digitalSignature,
// keyEncipherment and keyAgreement fails, as does a client-only leaf.
//
// The chain validation returns (leaf first, anchor last) is written without
// the leaf, as "CERTIFICATE" PEM blocks, to the chain file, which is
// replaced atomically: a failed write leaves the old file whole. A leaf that
// is itself in the root pool gives an empty chain file.
#pragma once

#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/openssl_ptr.h"

namespace vyr::chainjoin {

// Every certificate of the file at `path` (base's PEM reader: "CERTIFICATE"
// blocks without headers; other blocks and bad certificates skipped), in
// file order; none is no error. Error: "Unable to read cert <path>: <read
// error>".
Result<std::vector<base::X509Ptr>> ParseCertificatesFromFilePath(const std::string& path);

// Whether `cert` belongs to the root pool (see above).
bool IsRoot(X509* cert);

// Sorts `authorities` into the two pools and verifies `leaf` against them
// (see above): the chain validation returns, leaf first. Error:
// "Chain creation failed: <validation error>".
Result<std::vector<base::X509Ptr>> VerifiedChain(const std::vector<base::X509Ptr>& authorities,
                                                 X509* leaf);

// Writes the chain file: every certificate of `chain` whose DER bytes differ
// from the leaf's, in order. Error: "Unable to create file <path>: <error>".
error CreateChainedCert(const std::string& chain_path, const std::vector<X509*>& chain,
                        X509* leaf);

// The whole job (see above); the error is the message the program prints.
error mergeCert(const std::string& directory, const std::string& chain_path,
                const std::string& leaf_path);

// `dir` and `name` joined by "/" and the result cleaned lexically ("a/./b"
// -> "a/b", "a//b" -> "a/b", "a/../b" -> "b"), as paths are shown.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace vyr::chainjoin
