// The one reader of PEM files: certificate bundles, certificate chains with
// their private key, and the first block of a key file.
//
// A block starts at a line that begins with "-----BEGIN <type>-----" and
// ends at its "-----END <type>-----" line; text before, between and after
// blocks is ignored. Its body is base64 (OpenSSL decodes it); header lines
// ("Proc-Type: ...") may follow the BEGIN line.
//
// Two ways to read certificates, each for its own kind of file:
//   - a bundle of trust anchors (PemCertificates): every block of type
//     "CERTIFICATE", without headers, whose body is exactly one X.509
//     certificate. Any other block, and a block that does not decode, adds
//     nothing and hides none of the blocks after it.
//   - the certificate file of a key pair (PemCertificateChain): read as
//     OpenSSL and libcurl read it when they load it for a connection. The
//     leaf is the first certificate ("CERTIFICATE", "X509 CERTIFICATE" or
//     "TRUSTED CERTIFICATE"; blocks of other types before it are skipped);
//     the certificates that follow it, up to the first that does not read,
//     make the rest of the chain.
//
// Nothing here ever asks for a pass phrase: a key (or certificate) that
// needs one fails to read. An encrypted private key is refused before it is
// read, with kEncryptedKeyReason.
//
// Texts longer than INT_MAX bytes hold no block. Every function leaves
// OpenSSL's error queue of the calling thread empty; reasons in errors are
// OpenSSL's (openssl_error.h). All functions are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/openssl_ptr.h"

namespace vyr::base {

// One decoded block.
struct PemBlock {
  std::string type;     // the label of its BEGIN line, e.g. "RSA PRIVATE KEY"
  std::string headers;  // its header lines, as written; empty when none
  std::string body;     // the decoded body (DER); a key's body is secret, so
                        // wipe it (OPENSSL_cleanse) when done
};

// The first block of `text`, whatever its type; what follows it is not
// looked at. None when `text` holds no BEGIN line or that first block does
// not decode (broken base64, no END line).
std::optional<PemBlock> FirstPemBlock(std::string_view text);

// The X.509 certificate that `der` encodes, which must be all of `der`.
// Errors: "x509: malformed certificate" followed by OpenSSL's errors (as
// OpenSslError gives them); "x509: trailing data" for bytes after the
// certificate.
Result<X509Ptr> CertificateFromDer(std::string_view der);

// Every certificate of a bundle (see above), in order; none is no error.
std::vector<X509Ptr> PemCertificates(std::string_view text);

// The certificates PemCertificates finds, written out again as PEM one
// after the other ("-----BEGIN CERTIFICATE-----" ..., lines of 64), and
// nothing else; empty when there is none.
std::string PemCertificateBundle(std::string_view text);

// Whether a key file's text holds an encrypted key: a PKCS #8 "ENCRYPTED
// PRIVATE KEY" block, or the traditional form's "Proc-Type: 4,ENCRYPTED"
// header (anywhere in the text).
bool IsEncryptedPemKey(std::string_view text);

// The reason PemPrivateKey gives for an encrypted key.
inline constexpr char kEncryptedKeyReason[] =
    "the key is encrypted (a key with a pass phrase cannot be used)";

// The certificates of a key pair's certificate file.
struct PemChain {
  X509Ptr leaf;
  std::vector<X509Ptr> rest;  // the certificates after the leaf
};

// The leaf and the rest of the chain of `text` (see above). Error: the leaf
// does not read; its text is OpenSslReason(), e.g. "no start line" for a
// text without any certificate.
Result<PemChain> PemCertificateChain(std::string_view text);

// The private key of a key file's text: the first private key block (any
// key type; PKCS #8 or the traditional form). Errors: kEncryptedKeyReason
// when IsEncryptedPemKey(text); else, when no key reads, OpenSslReason().
Result<PkeyPtr> PemPrivateKey(std::string_view text);

// A certificate chain and the private key of its leaf.
struct PemKeyPair {
  PemChain certs;
  PkeyPtr key;
};

// Reads the certificate file, then the key file (ReadFile, files.h) and
// checks that the key belongs to the leaf. The key file's text is wiped
// once read. Errors, in this order:
//   a read error, as ReadFile gives it ("open <path>: ...");
//   "tls: failed to find any PEM data in certificate input" (no leaf);
//   "tls: failed to find any PEM data in key input" (no key, an encrypted
//     one included);
//   "tls: private key does not match public key".
Result<PemKeyPair> ReadPemKeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace vyr::base
