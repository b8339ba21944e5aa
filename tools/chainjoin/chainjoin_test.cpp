/*
 * Tests the path cleaning, the certificate reader, the root test, the chain writer and the whole
 * merge against real certificate files. Inputs come from the shared test certificates through
 * Path(), while files the tests create go into a temporary directory of their own. Results are
 * compared as parsed certificates, exact file contents or exact error texts, so a changed message
 * or PEM layout fails here.
 */
#include "tools/chainjoin/chainjoin.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/base/pem.h"
#include "test/certs/test_certs.h"

namespace vyr::chainjoin {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the text is on file before the
// caller reads it back.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Expects exactly one certificate in the file; with none it records a failure and returns null,
// which callers pass on unchecked.
base::X509Ptr Load(const std::string& path) {
  std::vector<base::X509Ptr> certs = base::PemCertificates(Slurp(path));
  EXPECT_EQ(certs.size(), 1u) << path;
  return certs.empty() ? nullptr : std::move(certs.front());
}

class ChainJoinTest : public testcerts::TestCertsSuite {
 protected:
  // mkdtemp replaces the X's in place, hence a writable array and not a pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/chainjoin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST(JoinPathTest, CleansAsPathsAreShown) {
  const struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"certs", "a.pem", "certs/a.pem"},     {"certs/", "a.pem", "certs/a.pem"},
      {"./certs//x", ".a", "certs/x/.a"},    {"/", "a", "/a"},
      {"a/../..", "b", "../b"},              {"/..", "b", "/b"},
      {".", "a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST_F(ChainJoinTest, RootPoolIsTheCertificatesWhoseIdentifiersMatch) {
  EXPECT_TRUE(IsRoot(Load(Path("ca.pem")).get()));       // self-signed, AKI = SKI
  EXPECT_FALSE(IsRoot(Load(Path("server.pem")).get()));  // AKI = the issuer's SKI
}

// Mixes blocks the reader must skip with two it must return, and checks that those two keep their
// file order: server first, then ca.
TEST_F(ChainJoinTest, ReaderTakesOnlyPlainCertificateBlocks) {
  const std::string ca = Slurp(Path("ca.pem"));
  const std::string server = Slurp(Path("server.pem"));
  std::string with_headers = server;
  // Goes right after the BEGIN line; the blank line ends the header section, so the block is
  // well-formed PEM that differs only in having headers.
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string bad = ca;
  // Flips the lowest bit of the tenth character of the base64 body, leaving the BEGIN and END
  // lines intact.
  bad[bad.find('\n') + 10] ^= 1;  // a certificate that no longer parses
  const std::string file = dir_ + "/mixed.pem";
  Put(file, "junk\n" + with_headers + Slurp(Path("ca.key")) + bad + server + "trailer\n" + ca);

  Result<std::vector<base::X509Ptr>> got = ParseCertificatesFromFilePath(file);
  ASSERT_TRUE(got.ok()) << ErrorText(got.err);
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(X509_cmp(got.value[0].get(), Load(Path("server.pem")).get()), 0);
  EXPECT_EQ(X509_cmp(got.value[1].get(), Load(Path("ca.pem")).get()), 0);

  Put(file, "nothing\n");
  got = ParseCertificatesFromFilePath(file);
  EXPECT_TRUE(got.ok());
  EXPECT_TRUE(got.value.empty());

  got = ParseCertificatesFromFilePath(dir_ + "/missing.pem");
  EXPECT_EQ(ErrorText(got.err), "Unable to read cert " + dir_ + "/missing.pem: open " + dir_ +
                                    "/missing.pem: no such file or directory");
}

// A named pipe with no writer and an endless device would each hold the
// run for good: they hold no certificate.
TEST_F(ChainJoinTest, ReaderNeverWaitsOnAPipeOrADevice) {
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    Result<std::vector<base::X509Ptr>> got = ParseCertificatesFromFilePath(path);
    ASSERT_TRUE(got.ok()) << path << ": " << ErrorText(got.err);
    EXPECT_TRUE(got.value.empty()) << path;
  }
}

TEST_F(ChainJoinTest, ChainFileLeavesTheLeafOut) {
  base::X509Ptr leaf = Load(Path("server.pem"));
  base::X509Ptr ca = Load(Path("ca.pem"));
  const std::string chain = dir_ + "/chain.pem";
  ASSERT_EQ(CreateChainedCert(chain, {leaf.get(), ca.get()}, leaf.get()), nullptr);
  EXPECT_EQ(Slurp(chain), Slurp(Path("ca.pem")));
  // With the leaf as the only member nothing remains to write, and the file must be replaced by an
  // empty one, not left with the earlier chain.
  ASSERT_EQ(CreateChainedCert(chain, {leaf.get()}, leaf.get()), nullptr);
  EXPECT_EQ(Slurp(chain), "");
}

TEST_F(ChainJoinTest, MergeWritesTheVerifiedChain) {
  const std::string authorities = dir_ + "/ca";
  std::filesystem::create_directory(authorities);
  std::filesystem::copy_file(Path("ca.pem"), authorities + "/ca.pem");
  // This copy named rogue.pem is the rogue authority; Path("rogue.pem") below is the leaf it
  // signed. Its presence in the first merge shows that an unrelated root does not get into the
  // chain.
  std::filesystem::copy_file(Path("rogue-ca.pem"), authorities + "/rogue.pem");
  const std::string chain = dir_ + "/chain.pem";
  // The old file is over 4096 bytes long, so overwriting without truncating would leave a tail
  // that the comparison catches.
  Put(chain, "old content that is longer than the new one\n" + std::string(4096, 'x'));

  ASSERT_EQ(ErrorText(mergeCert(authorities, chain, Path("server.pem"))), "<nil>");
  EXPECT_EQ(Slurp(chain), Slurp(Path("ca.pem")));

  // Signed by a root that is not in the directory.
  std::filesystem::remove(authorities + "/rogue.pem");
  EXPECT_EQ(ErrorText(mergeCert(authorities, chain, Path("rogue.pem"))),
            "Chain creation failed: unable to get local issuer certificate");
  // Validation failed before the write step, so the chain from the first merge must still be
  // there.
  EXPECT_EQ(Slurp(chain), Slurp(Path("ca.pem")));
}

}  // namespace
}  // namespace vyr::chainjoin
