/*
 * Checks the client tables against vjwt's, and the key loading against keys that the openssl
 * program makes. The table tests walk each table entry by entry and compare counts, rules and the
 * exact routes that one table has and the other lacks. The key tests point the default key
 * directory at a fresh temporary one, write a public key file there, call InitPublicKey and look
 * at what TokenVerifyKey returns. The loaded key belongs to the process rather than to the
 * fixture, so it outlives each test.
 */
#include "microservices/auth/vjwt/vjwtclient/vjwtclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/crypt/key_files.h"
#include "shared/base/command.h"
#include "shared/vjwt/vjwt.h"

namespace vyr::vjwtclient {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// --- Tables ---------------------------------------------------------------

TEST(VjwtclientTest, RoutesByRoleEachFoundUnderItsOwnRule) {
  std::map<std::string, int> per_role;
  for (const auto& [path, rule] : AccessRules) {
    SCOPED_TRACE(path);
    ++per_role[std::string(rule[1])];
    EXPECT_EQ(rule[0], "f");
    EXPECT_TRUE(AllowedRoles.contains(rule[1]));
    // Comparing addresses proves that the lookup lands on this very entry. If a path stood in the
    // table twice, find could return only one of the two, and the other's turn in the loop would
    // fail.
    EXPECT_EQ(AccessRules.find(path), &rule);
  }
  EXPECT_EQ(AccessRules.size(), 194u);
  // The four counts add up to the table size: 93 + 44 + 19 + 38 = 194. A new route must change its
  // role's count here and the total.
  EXPECT_EQ(per_role, (std::map<std::string, int>{
                          {"readadmin", 93}, {"executeadmin", 44}, {"rootadmin", 19}, {"server", 38}}));
}

// Walks both tables, since one pass sees only what the other table lacks. The 191 shared routes
// plus 3 make the client's 194; the same 191 plus 32 make vjwt's 223.
TEST(VjwtclientTest, RoutesSharedWithVjwtAndRoutesOfOneTable) {
  const std::set<std::string> vjwt_only = {
      "/api/v1/config/autofix",
      "/api/v1/config/checkinfranodes",
      "/api/v1/config/checkservicestatus",
      "/api/v1/config/configdependency",
      "/api/v1/config/configurevyr",
      "/api/v1/config/createchaincerts",
      "/api/v1/config/createservercerts",
      "/api/v1/config/doespathexist",
      "/api/v1/config/enabledisableservice",
      "/api/v1/config/getlocalip",
      "/api/v1/config/getservercertsfromvyr",
      "/api/v1/config/getvyrconfiguration",
      "/api/v1/config/healthcheck",
      "/api/v1/config/initializekeysanddb",
      "/api/v1/config/ips",
      "/api/v1/config/ldapattribute",
      "/api/v1/config/loaddockerimages",
      "/api/v1/config/restartservice",
      "/api/v1/config/runactivatehascript",
      "/api/v1/config/runactivatescript",
      "/api/v1/config/setdatascaleconfig",
      "/api/v1/config/startvyrservices",
      "/api/v1/config/updatedbconnparam",
      "/api/v1/config/updatedbcreds",
      "/api/v1/config/updateprefixpath",
      "/api/v1/config/updateprefixpathinzk",
      "/api/v1/config/updatescaleconfig",
      "/api/v1/config/validatecerts",
      "/api/v1/config/validatedependency",
      "/api/v1/config/vyrconfigstatus",
      "/api/v1/config/vyrconfigupdate",
      "/api/v1/config/vyrdetailedconfigstatus",
  };
  const std::map<std::string, std::string> client_only = {
      {"/api/v1/mgmt/insights/allhotcold", "readadmin"},
      {"/api/v1/data/delete_chunk", "executeadmin"},
      {"/api/v1/metadata/delete", "executeadmin"},
  };
  // A set or map silently merges a path typed twice, so the sizes are checked before the lists
  // serve as the expected result.
  ASSERT_EQ(vjwt_only.size(), 32u);
  ASSERT_EQ(client_only.size(), 3u);

  int shared = 0;
  std::set<std::string> only_in_vjwt;
  for (const auto& [path, rule] : vjwt::AccessRules) {
    SCOPED_TRACE(path);
    if (const RouteRule* client_rule = AccessRules.find(path)) {
      ++shared;
      EXPECT_EQ(*client_rule, rule);
    } else {
      only_in_vjwt.insert(std::string(path));
      // Each route that only vjwt has must require executeadmin, which is why vjwt_only lists
      // paths without roles.
      EXPECT_EQ(rule, (RouteRule{"f", "executeadmin"}));
    }
  }
  std::map<std::string, std::string> only_in_client;
  for (const auto& [path, rule] : AccessRules) {
    if (!vjwt::AccessRules.contains(path)) {
      EXPECT_EQ(rule[0], "f") << path;
      only_in_client.emplace(path, rule[1]);
    }
  }
  EXPECT_EQ(shared, 191);
  EXPECT_EQ(only_in_vjwt, vjwt_only);
  EXPECT_EQ(only_in_client, client_only);

  // The same last path segment under two services, with different rules.
  EXPECT_EQ(*AccessRules.find("/api/v1/objects/delete_chunk"), (RouteRule{"f", "server"}));
  EXPECT_EQ(*vjwt::AccessRules.find("/api/v1/objects/delete_chunk"), (RouteRule{"f", "server"}));
}

TEST(VjwtclientTest, AllowedRolesOfBothPackages) {
  const std::map<std::string, std::set<std::string>> rows = {
      {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
      {"executeadmin", {"executeadmin", "rootadmin"}},
      {"rootadmin", {"rootadmin"}},
      {"server", {"server"}},
  };
  const struct {
    const char* package;
    const RoleTable& table;
  } packages[] = {{"vjwt", vjwt::AllowedRoles}, {"vjwtclient", AllowedRoles}};
  for (const auto& p : packages) {
    SCOPED_TRACE(p.package);
    std::map<std::string, std::set<std::string>> got;
    for (const auto& [required, satisfied_by] : p.table) {
      auto& set = got[std::string(required)];
      for (std::string_view role : satisfied_by) set.insert(std::string(role));
      EXPECT_EQ(set.size(), satisfied_by.size()) << required;  // no role twice
      EXPECT_EQ(p.table.find(required), &satisfied_by);
    }
    EXPECT_EQ(got, rows);

    // Satisfaction runs one way: rootadmin passes where readadmin is required, but executeadmin
    // does not pass for rootadmin. The server role stands apart from the admin roles in both
    // directions.
    EXPECT_TRUE(p.table.find("readadmin")->contains("rootadmin"));
    EXPECT_FALSE(p.table.find("rootadmin")->contains("executeadmin"));
    EXPECT_FALSE(p.table.find("server")->contains("rootadmin"));
    EXPECT_FALSE(p.table.find("executeadmin")->contains("readadmin"));
    EXPECT_FALSE(p.table.find("readadmin")->contains("server"));
    // Lookup is exact and case-sensitive; a role without a row gives null, not an empty set.
    EXPECT_EQ(p.table.find("admin"), nullptr);
    EXPECT_EQ(p.table.find("Readadmin"), nullptr);
  }
}

// --- The public key that checks tokens --------------------------------------

class InitPublicKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vjwtclient_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    keys_ = dir_ / "keys";
    fs::create_directories(keys_);
    // The default key directory is keys_; nothing of the host's is read.
    crypt::internal::SetDefaultKeyDirsForTesting(keys_.string(), (dir_ / "absent").string());
  }
  // Puts the key directory override back to empty strings before the directory goes, so no later
  // test reads from a removed path. It does not clear the loaded key.
  void TearDown() override {
    crypt::internal::SetDefaultKeyDirsForTesting("", "");
    fs::remove_all(dir_);
  }

  // Takes the arguments by value because it puts the program name in front. A failed command is
  // recorded with its stderr but does not stop the caller.
  base::CommandResult Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = runner_.Run(args, std::chrono::milliseconds(60000));
    EXPECT_TRUE(r.Succeeded()) << r.stderr_text;
    return r;
  }

  // A new RSA key by openssl: the private key in `priv`, its public half in
  // the key directory's public key file (PKCS #1). Returns the modulus as
  // openssl prints it (upper-case hexadecimal).
  std::string NewOpensslKey(const fs::path& priv) {
    Openssl({"genrsa", "-traditional", "-out", priv.string(), "2048"});
    Openssl({"rsa", "-in", priv.string(), "-RSAPublicKey_out", "-out", PublicKeyFile()});
    std::string out = Openssl({"rsa", "-in", priv.string(), "-noout", "-modulus"}).stdout_text;
    EXPECT_THAT(out, StartsWith("Modulus="));
    // Keeps what follows the equals sign: "Modulus=C5A1" and a newline become "C5A1" once the loop
    // below has dropped the newline.
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string PublicKeyFile() const { return (keys_ / crypt::kPublicKeyFileName).string(); }

  static std::string Modulus(const crypt::RsaPublicKey& key) {
    // No key gives an empty text, which cannot equal a modulus that openssl printed.
    if (!key) return "";
    // Must start as null: OpenSSL then allocates the number itself, and this function has to free
    // it.
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) return "";
    // Gives upper-case hexadecimal without a prefix, the form openssl prints, so the two texts
    // compare directly. The buffer is OpenSSL's and is released with OPENSSL_free after the copy.
    char* hex = BN_bn2hex(n);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(n);
    return out;
  }

  static void WriteText(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the next read of the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  base::SpawnCommandRunner runner_;
  fs::path dir_, keys_;
};

TEST_F(InitPublicKeyTest, LoadsTheKeyOpensslMadeAndEachCallReplacesIt) {
  // Needs a process in which no earlier test left a key loaded.
  EXPECT_FALSE(TokenVerifyKey());

  const std::string first = NewOpensslKey(dir_ / "first.pem");
  ASSERT_EQ(InitPublicKey(), nullptr);
  // Taken before the second load, to show below that replacing the key leaves earlier copies
  // intact.
  const crypt::RsaPublicKey held = TokenVerifyKey();
  ASSERT_TRUE(held);
  EXPECT_EQ(Modulus(held), first);

  const std::string second = NewOpensslKey(dir_ / "second.pem");
  // With equal keys the check after the second load could not tell a replacement from a key left
  // in place.
  ASSERT_NE(second, first);
  ASSERT_EQ(InitPublicKey(), nullptr);
  EXPECT_EQ(Modulus(TokenVerifyKey()), second);
  // A key taken before stays usable.
  EXPECT_EQ(Modulus(held), first);
}

TEST_F(InitPublicKeyTest, AFailedReadReturnsItsErrorAndLeavesNoKey) {
  const fs::path priv = dir_ / "priv.pem";
  NewOpensslKey(priv);
  // InitPublicKey reads only the fixed file name, so this copy can lie beside it and restore a
  // good key for each case.
  const std::string good = PublicKeyFile() + ".good";
  fs::copy_file(PublicKeyFile(), good);
  const fs::path cert = dir_ / "cert.pem";
  // A certificate is well-formed PEM but holds no bare public key, so it gets past decoding and
  // fails at parsing, unlike the two cases that fail to decode.
  Openssl({"req", "-x509", "-key", priv.string(), "-subj", "/CN=vjwtclient.test", "-days", "1",
           "-out", cert.string()});

  const struct {
    const char* name;
    const char* content;     // null: no public key file
    // Works only as a flag: when it is not null the loop copies the certificate made above,
    // whatever the text says.
    const char* copy_of;     // a file to use instead, when set
    // Only the start is compared, because two of the messages go on with the underlying cause.
    std::string error_start;
  } cases[] = {
      {"missing file", nullptr, nullptr, "ErrConfigWriteFailed: Failed to read public key, "},
      {"not PEM", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ test\n", nullptr,
       "ErrConfigWriteFailed: Failed to decode public key"},
      {"empty file", "", nullptr, "ErrConfigWriteFailed: Failed to decode public key"},
      {"a certificate block", nullptr, "cert", "ErrConfigWriteFailed: Failed to parse public key, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good key first, so the failure has one to drop.
    fs::copy_file(good, PublicKeyFile(), fs::copy_options::overwrite_existing);
    ASSERT_EQ(InitPublicKey(), nullptr);
    ASSERT_TRUE(TokenVerifyKey());

    // Removing the file first produces the missing-file case, and the plain copy_file below would
    // fail if the target still existed.
    fs::remove(PublicKeyFile());
    // Null and "" differ here: null leaves no file, while "" creates an empty one.
    if (c.content != nullptr) WriteText(PublicKeyFile(), c.content);
    if (c.copy_of != nullptr) fs::copy_file(cert, PublicKeyFile());

    const error err = InitPublicKey();
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(ErrorText(err), StartsWith(c.error_start));
    // Unchanged: what the key-file reader itself says.
    EXPECT_EQ(ErrorText(err), ErrorText(crypt::ReadPublicFromKeyFiles("").err));
    EXPECT_FALSE(TokenVerifyKey());
  }
}

}  // namespace
}  // namespace vyr::vjwtclient
