/*
 * Turns a directory of authority certificates and one leaf into a PEM chain file. mergeCert drives
 * the run: it lists the directory, parses the entries, lets VerifiedChain sort the certificates by
 * IsRoot and run OpenSSL's validation, and hands the result to CreateChainedCert. The output is
 * written last, so an error at an earlier step leaves an existing chain file as it was. Raw X509
 * pointers passed between the steps are borrowed from vectors of X509Ptr, which must outlive their
 * use.
 */
#include "tools/chainjoin/chainjoin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/pem.h"

namespace vyr::chainjoin {
namespace {

using base::Sprintf;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack but not the certificates in it, which matches the borrowed pointers
// VerifiedChain pushes; sk_X509_pop_free here would drop references that the caller still owns.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// Returns the DER encoding of `cert`, or an empty string when encoding fails. Because `out` starts
// as null, i2d_X509 allocates the buffer itself, and it has to be released with OPENSSL_free.
std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Two absent identifiers compare equal and an absent one never equals a present one; IsRoot relies
// on this for certificates that carry neither extension.
bool SameBytes(const ASN1_OCTET_STRING* a, const ASN1_OCTET_STRING* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return ASN1_STRING_length(a) == ASN1_STRING_length(b) &&
         std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(a)),
                          static_cast<std::size_t>(ASN1_STRING_length(a))) ==
             std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(b)),
                              static_cast<std::size_t>(ASN1_STRING_length(b)));
}

}  // namespace

// Splits the joined text at slashes and keeps a stack of components. For "a/../.." and "b", "a" is
// pushed and popped, the second ".." is kept because nothing is left to pop, and "b" follows,
// giving "../b".
std::string JoinPath(const std::string& dir, const std::string& name) {
  const std::string joined = dir.empty() ? name : dir + "/" + name;
  if (joined.empty()) return "";
  const bool rooted = joined.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes size() itself: a trailing slash then yields one last empty part, which is
  // skipped, and `start` moves past the end to stop the loop.
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the component before it unless that is itself a kept "..". With nothing to
      // cancel it stays in a relative path but is dropped at the root, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  // Everything may have cancelled out, as in "a/..", and the current directory is then spelled
  // ".".
  return out.empty() ? "." : out;
}

Result<std::vector<base::X509Ptr>> ParseCertificatesFromFilePath(const std::string& path) {
  // A named pipe would hold the run until some writer came, and a device
  // may never end: only files and folders (which fail as reads do) are
  // read; an entry of any other kind holds no certificate.
  struct stat st {};
  // When stat itself fails, for example on a missing file, control falls through so that ReadFile
  // reports the error.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::vector<base::X509Ptr>{};
  }
  Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return NewError(Sprintf("Unable to read cert %s: %v", path, text.err));
  return base::PemCertificates(text.value);
}

bool IsRoot(X509* cert) {
  return SameBytes(X509_get0_authority_key_id(cert), X509_get0_subject_key_id(cert));
}

// Encodes the whole chain in memory before touching the disk, so an encoding failure cannot leave
// a partial file.
error CreateChainedCert(const std::string& chain_path, const std::vector<X509*>& chain,
                        X509* leaf) {
  const std::string leaf_der = Der(leaf);
  base::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return NewError(Sprintf("Unable to create file %s: %v", chain_path, "out of memory"));
  for (X509* cert : chain) {
    // The leaf is recognised by its content, not its pointer, so another X509 object holding the
    // same certificate is left out too.
    if (Der(cert) == leaf_der) continue;
    if (PEM_write_bio_X509(out.get(), cert) != 1) {
      ERR_clear_error();
      return NewError(Sprintf("Unable to marshall certificate :  %v", "PEM encoding failed"));
    }
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  const std::string_view pem(data, size > 0 ? static_cast<std::size_t>(size) : 0);
  if (error err = base::WriteFileAtomic(chain_path, pem, 0666)) {
    return NewError(Sprintf("Unable to create file %s: %v", chain_path, err));
  }
  return nullptr;
}

// The returned certificates hold references of their own and stay valid after the store, the stack
// and the context are freed on return.
Result<std::vector<base::X509Ptr>> VerifiedChain(const std::vector<base::X509Ptr>& authorities,
                                                 X509* leaf) {
  std::unique_ptr<X509_STORE, StoreFree> roots(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!roots || !intermediates || !ctx) return NewError("Chain creation failed: out of memory");
  for (const base::X509Ptr& cert : authorities) {
    if (IsRoot(cert.get())) {
      X509_STORE_add_cert(roots.get(), cert.get());  // takes its own reference
    } else {
      sk_X509_push(intermediates.get(), cert.get());  // borrowed for the validation
    }
  }
  // OpenSSL's error queue belongs to the thread and outlives a call, so what building the pools
  // left there is dropped before validation, and what validation leaves is dropped after it.
  ERR_clear_error();
  if (X509_STORE_CTX_init(ctx.get(), roots.get(), leaf, intermediates.get()) != 1) {
    ERR_clear_error();
    return NewError("Chain creation failed: out of memory");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Every root-pool certificate is an anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  const int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (verified != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    // A failed verification that recorded no code would otherwise be reported with the text for
    // success.
    if (code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
    return NewError(Sprintf("Chain creation failed: %v", X509_verify_cert_error_string(code)));
  }
  std::vector<base::X509Ptr> chain;
  STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(got); ++i) {
    X509* cert = sk_X509_value(got, i);
    // The chain still belongs to the context, so each certificate needs an extra reference for the
    // X509Ptr that will release it.
    X509_up_ref(cert);
    chain.emplace_back(cert);
  }
  return chain;
}

error mergeCert(const std::string& directory, const std::string& chain_path,
                const std::string& leaf_path) {
  std::vector<base::X509Ptr> authorities;
  {
    DirPtr dir;
    const auto unreadable = [&directory](int e) {
      return NewError(Sprintf("Unable to read dir %s: %v", directory,
                              base::PathError("readdirent", directory, e)));
    };
    {
      // Only a folder is opened, and never in a way that waits (a FIFO);
      // a path that names anything else fails as its listing would.
      const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOTDIR) return unreadable(ENOTDIR);
      if (fd < 0) {
        return NewError(Sprintf("Unable to open directory %s: %v", directory,
                                base::PathError("open", directory, errno)));
      }
      dir.reset(::fdopendir(fd));
      // On success the stream owns the descriptor and closedir closes it; on failure it is still
      // ours to close. errno is saved first because close may overwrite it.
      if (!dir) {
        const int e = errno;
        ::close(fd);
        return unreadable(e);
      }
    }
    // Every entry, in the directory's own order.
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
      // only a zero set before each call tells the two apart.
      errno = 0;
      const struct dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return unreadable(errno);
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    for (const std::string& name : names) {
      Result<std::vector<base::X509Ptr>> certs =
          ParseCertificatesFromFilePath(JoinPath(directory, name));
      if (!certs.ok()) return NewError(Sprintf("Unable to read cert %s: %v", name, certs.err));
      for (base::X509Ptr& cert : certs.value) authorities.push_back(std::move(cert));
    }
  }

  Result<std::vector<base::X509Ptr>> leaves = ParseCertificatesFromFilePath(leaf_path);
  // A file that reads well but holds no certificate fails here too, which makes front() below safe
  // to call. Further certificates in the leaf file are ignored.
  if (!leaves.ok() || leaves.value.empty()) {
    return NewError(Sprintf("Unable to read leaf cert %s: %v", leaf_path, leaves.err));
  }
  X509* leaf = leaves.value.front().get();
  Result<std::vector<base::X509Ptr>> chain = VerifiedChain(authorities, leaf);
  if (!chain.ok()) return chain.err;
  std::vector<X509*> certs;
  for (const base::X509Ptr& cert : chain.value) certs.push_back(cert.get());
  return CreateChainedCert(chain_path, certs, leaf);
}

}  // namespace vyr::chainjoin
