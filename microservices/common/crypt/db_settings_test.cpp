// The database settings, against the test ZooKeeper.
#include "microservices/common/crypt/db_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "microservices/common/crypt/credentials.h"
#include "microservices/common/crypt/crypt_test_env.h"
#include "microservices/common/crypt/product_key.h"
#include "shared/vzk/vzk.h"

namespace vyr::crypt {
namespace {

TEST_F(CryptZkTest, DatabaseCredentials) {
  // "dburi" empty, no environment: three empty texts.
  auto none = GetDBCreds();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value.uri + none.value.user + none.value.password, "");
  ::setenv("DB_URI", "db.env:3306", 1);
  ::setenv("DB_USER", "envuser", 1);
  ::setenv("DB_PASS", "envpass", 1);
  auto env = GetDBCreds();
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env.value.uri, "db.env:3306");
  EXPECT_EQ(env.value.user, "envuser");
  EXPECT_EQ(env.value.password, "envpass");
  EXPECT_THAT(LogCapture::Get().Since(), HasSubstr("Read DB info from env"));

  // From the store, with the product key loaded: the clear password.
  const std::string product_key = RandomBytes(32);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", LoadPairAndWrap(product_key)), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dburi", "db.zk:3306"), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dbuser", "zkuser"), nullptr);
  const std::string clear = "Zk-Cl3ar-Passw0rd";
  ASSERT_EQ(vzk::SetConfigParam("db_cred", Seal(product_key, clear)), nullptr);
  ASSERT_EQ(InitVYRKeys(), nullptr);
  LogCapture::Get().Mark();
  auto zk = GetDBCreds();
  ASSERT_TRUE(zk.ok()) << ErrorText(zk.err);
  EXPECT_EQ(zk.value.uri, "db.zk:3306");
  EXPECT_EQ(zk.value.user, "zkuser");
  EXPECT_EQ(zk.value.password, clear);
  EXPECT_EQ(GetEncryptedFromZK("DB_CRED").value, clear);
  const std::string log = LogCapture::Get().Since();
  EXPECT_THAT(log, HasSubstr("Read DB info from ZK"));
  // No secret reaches the log.
  EXPECT_THAT(log, Not(HasSubstr(clear)));
  EXPECT_THAT(log, Not(HasSubstr(Hex(product_key))));

  // A credential that does not open: the address and user come back with
  // the failure.
  ASSERT_EQ(vzk::SetConfigParam("db_cred", "not sealed by the key"), nullptr);
  auto bad = GetDBCreds();
  EXPECT_EQ(ErrorText(bad.err), "ErrInitDBFailed: Failed to get DB details");
  EXPECT_EQ(bad.value.uri, "db.zk:3306");
  EXPECT_EQ(bad.value.user, "zkuser");
  EXPECT_EQ(bad.value.password, "");
}

TEST_F(CryptZkTest, SecureInfoRepairsOldPaths) {
  const std::string old_ca = "/opt/vyr_prefixes/letc_vyr/certs/ca.pem:/x/vyr_prefixes/letc_vyr/y";
  ASSERT_EQ(vzk::SetConfigParam("dbsecure", "yes"), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dbclientca", old_ca), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dbclientcert", "/vyr_prefixes/cert.pem"), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dbclientkey", "/etc/key.pem"), nullptr);
  const int32_t cert_version = Version("dbclientcert"), key_version = Version("dbclientkey");

  auto info = GetDBSecureInfo();
  ASSERT_TRUE(info.ok()) << ErrorText(info.err);
  EXPECT_EQ(info.value.secure, "yes");
  EXPECT_EQ(info.value.client_ca, "/opt/vyr/certs/ca.pem:/x/vyr/y");
  EXPECT_EQ(Node("dbclientca"), "/opt/vyr/certs/ca.pem:/x/vyr/y");
  // "vyr_prefixes" alone: the same value is stored again.
  EXPECT_EQ(info.value.client_cert, "/vyr_prefixes/cert.pem");
  EXPECT_EQ(Version("dbclientcert"), cert_version + 1);
  // Nothing to repair: nothing stored.
  EXPECT_EQ(info.value.client_key, "/etc/key.pem");
  EXPECT_EQ(Version("dbclientkey"), key_version);

  // A failed store is only logged; the repaired value is still returned.
  EXPECT_EQ(fixPath("/a/vyr_prefixes/letc_vyr/b", "notaparam"), "/a/vyr/b");
  EXPECT_THAT(LogCapture::Get().Since(), HasSubstr("Error setting notaparam in zk : "));

  EXPECT_EQ(GetDBConnParam().value, "");
  ASSERT_EQ(vzk::SetConfigParam("dbconnparam", "timeout=5"), nullptr);
  EXPECT_EQ(GetDBConnParam().value, "timeout=5");
}

TEST_F(CryptZkTest, StoreFailures) {
  // No store: every read fails; the secure settings stop at the first.
  vzk::internal::ResetForTesting();
  ::unsetenv("ZK_URI");
  auto info = GetDBSecureInfo();
  EXPECT_EQ(ErrorText(info.err), "ErrConfigReadFailed: Invalid ZK details");
  EXPECT_EQ(info.value.secure + info.value.client_ca, "");
  EXPECT_FALSE(GetDBConnParam().ok());
  EXPECT_FALSE(GetEncryptedFromZK("DB_CRED").ok());
  const std::string log = LogCapture::Get().Since();
  EXPECT_THAT(log, HasSubstr("Error obtaining Db secure flag: "));
  EXPECT_THAT(log, Not(HasSubstr("Error obtaining Db client CA")));
  // The environment stands in for an unreadable "dburi".
  ::setenv("DB_URI", "db.env", 1);
  auto creds = GetDBCreds();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds.value.uri, "db.env");
  // The load stops before any unwrap: input still passes through.
  EXPECT_EQ(ErrorText(InitVYRKeys()),
            "ErrInternalError: Failed to get the vyrKey, ErrConfigReadFailed: Invalid ZK details");
  EXPECT_EQ(DecryptWithVYREncKeyStr("v").value, "v");
}

}  // namespace
}  // namespace vyr::crypt
