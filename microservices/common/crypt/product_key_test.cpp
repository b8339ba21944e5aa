// The product key: its wrap checked against the openssl command-line tool,
// its sources and re-wrap against the test ZooKeeper.
#include "microservices/common/crypt/product_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/crypt/credentials.h"
#include "microservices/common/crypt/crypt_test_env.h"
#include "microservices/common/crypt/key_files.h"
#include "shared/productfiles/paths.h"
#include "shared/vzk/vzk.h"
#include "shared/vzk/zk/zk.h"

namespace vyr::crypt {
namespace {

// Parent of the per-server key records. ProductKeySources creates a child under it whose name
// equals the UUID value, which is how GetServerKeyConfig is led to it.
constexpr const char* kServerKeyParent = "/quorlane/vyr/config/datascale/serverkey";

TEST_F(CryptTest, ProductKeyWrappedByOpensslUnwraps) {
  OpensslKeyFiles(dir_);
  ASSERT_EQ(InitKeys(dir_.string()), nullptr);
  const std::string product_key = RandomBytes(32);
  const std::string wrapped = OpensslOaep(dir_ / kPrivateKeyFileName, product_key, true);
  // RSA output is as long as the modulus whatever the input size: these 32 bytes become 256 with a
  // 2048-bit key.
  ASSERT_EQ(wrapped.size(), 256u);
  auto unwrapped = UnwrapVYRKey(wrapped);
  ASSERT_TRUE(unwrapped.ok()) << ErrorText(unwrapped.err);
  EXPECT_EQ(unwrapped.value, product_key);

  // OAEP with SHA-1 (openssl's default) is another scheme: it must not open.
  const std::string sha1 = OpensslOaep(dir_ / kPrivateKeyFileName, product_key, true, "sha1");
  // The key pair is the right one here, so the refusal comes from the OAEP hash alone: Oaep sets
  // SHA-256 for both the label hash and MGF1, and the padding check fails.
  auto refused = UnwrapVYRKey(sha1);
  EXPECT_THAT(ErrorText(refused.err), StartsWith("ErrInternalError: Failed to decrypt vyrKey, "));
  EXPECT_THAT(LogCapture::Get().Since(), HasSubstr("Failed to decrypt vyrKey"));
}

TEST_F(CryptTest, KeysLoadOnFirstNeedFromTheDefaultDirectory) {
  OpensslKeyFiles(dir_ / "default");
  internal::SetDefaultKeyDirsForTesting((dir_ / "default").string(), (dir_ / "none").string());
  const std::string product_key = RandomBytes(16);
  auto wrapped = WrapVYRKey(product_key);
  ASSERT_TRUE(wrapped.ok()) << ErrorText(wrapped.err);
  // WrapVYRKey found no public key in the state and called InitPubKey with an empty directory,
  // which selects the defaults. The unwrap below does the same for the private key.
  EXPECT_TRUE(internal::GetStateForTesting().has_public_key);
  auto unwrapped = UnwrapVYRKey(wrapped.value);
  ASSERT_TRUE(unwrapped.ok()) << ErrorText(unwrapped.err);
  EXPECT_EQ(unwrapped.value, product_key);

  // No key anywhere: the load's failure ends the call.
  internal::ResetForTesting();
  internal::SetDefaultKeyDirsForTesting((dir_ / "missing").string(), (dir_ / "none").string());
  // The load error is returned as it stands, without the "Failed to decrypt vyrKey" wrapper that a
  // cipher failure gets. The path in it is the second default directory.
  EXPECT_THAT(ErrorText(UnwrapVYRKey(wrapped.value).err),
              StartsWith("ErrConfigWriteFailed: Failed to read private key, open " +
                         (dir_ / "none").string() + "/eprivatekey.pem"));
  EXPECT_THAT(ErrorText(WrapVYRKey(product_key).err),
              StartsWith("ErrConfigWriteFailed: Failed to read public key"));
}

TEST_F(CryptZkTest, UnwrapToAnEmptyKeyIsAFailedUnwrap) {
  LoadPairAndWrap(RandomBytes(32));
  // A well-formed wrap of nothing: the cipher succeeds, the key is empty.
  const std::string wrapped_empty = OpensslOaep(dir_ / "keys" / kPrivateKeyFileName, "", true);
  // UnwrapVYRKey itself accepts an empty result; the rejection sits in LoadProductKey, so the same
  // bytes fail below once they are loaded from the store.
  ASSERT_EQ(UnwrapVYRKey(wrapped_empty).value, "");
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped_empty), nullptr);

  // Two layers show in the text: InitVYRKeys adds the outer error, and LoadProductKey supplies the
  // inner one with the empty-key reason.
  EXPECT_EQ(ErrorText(InitVYRKeys()),
            "ErrInternalError: Failed to get the vyrKey, ErrInternalError: Failed to decrypt "
            "vyrKey, the wrapped product key is empty");
  auto s = internal::GetStateForTesting();
  EXPECT_FALSE(s.key_loaded);
  // LoadProductKey clears pass_through after an unwrap attempt whether it succeeded or not. If it
  // stayed set, the decrypt below would hand "stored" back as if it were a clear credential.
  EXPECT_FALSE(s.pass_through);
  // As after any failed unwrap: no value passes through, none decrypts,
  // and nothing is re-wrapped.
  EXPECT_EQ(ErrorText(DecryptWithVYREncKeyStr("stored").err),
            "ErrInternalError: Failed to decrypt the cred, nocred");
  EXPECT_THAT(ErrorText(ReWrapVYRKey()), HasSubstr("vyrKey not loaded"));
  EXPECT_EQ(Node("vyrkey"), wrapped_empty);
}

TEST_F(CryptZkTest, ProductKeySources) {
  const std::string product_key = RandomBytes(24);
  const std::string wrapped = LoadPairAndWrap(product_key);
  // A credential sealed under the product key shows that a load got the right key, which a null
  // error from InitVYRKeys alone would not.
  const std::string sealed = Seal(product_key, "pw");
  // Each load starts from a fresh state whose default key directory holds
  // the pair.
  auto loads = [&]() {
    // The outcome is taken before the reset, because ResetForTesting drops the key and also
    // restores the default directories. Both directory settings must therefore be made again, or
    // the next load would look in the wrong places.
    error err = InitVYRKeys();
    const bool ok = err == nullptr && DecryptWithVYREncKeyStr(sealed).value == "pw";
    internal::ResetForTesting();
    internal::SetDefaultKeyDirsForTesting((dir_ / "none").string(), (dir_ / "keys").string());
    SetVYRKeysPath((dir_ / "creds").string());
    return ok ? std::string("loaded") : ErrorText(err);
  };
  // The first call of loads() runs before its own reset has set these directories, so they are set
  // once here.
  internal::SetDefaultKeyDirsForTesting((dir_ / "none").string(), (dir_ / "keys").string());

  // The parameter, including when UUID is set but empty.
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped), nullptr);
  EXPECT_EQ(loads(), "loaded");
  ::setenv("UUID", "", 1);
  EXPECT_EQ(loads(), "loaded");

  // Empty parameter: the product-key file.
  ::unsetenv("UUID");
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", ""), nullptr);
  WriteBytes(dir_ / "creds" / ".encVYRKey", wrapped);
  EXPECT_EQ(loads(), "loaded");
  // Neither: not found.
  fs::remove(dir_ / "creds" / ".encVYRKey");
  EXPECT_EQ(loads(),
            "ErrInternalError: Failed to get the vyrKey, ErrConfigNotFound: Failed to get vyrKey "
            "from Zookeeper/file");

  // UUID names a server: its server-key record.
  ::setenv("UUID", "server-1", 1);
  LogCapture::Get().Mark();
  // A missing record is an error and does not fall back to the file; that happens when the record
  // exists but is empty.
  EXPECT_EQ(loads(),
            "ErrInternalError: Failed to get the vyrKey, Failed to get vyrKey from zookeeper.");
  const std::string log = LogCapture::Get().Since();
  // The trailing colon matters: the returned error has the same words but ends in a full stop, so
  // its appearance in the outer log line is not counted.
  EXPECT_EQ(LogCapture::Count(log, "Failed to get vyrKey from zookeeper:"), 1);
  EXPECT_EQ(LogCapture::Count(log, "Failed to get the vyrKey"), 1);

  const std::string node = std::string(kServerKeyParent) + "/server-1";
  ASSERT_TRUE(session_->Create(node, wrapped, zk::DigestAcl(kUser, kPassword)).ok());
  EXPECT_EQ(loads(), "loaded");
  // An empty record: the file.
  ASSERT_TRUE(session_->Set(node, "", -1).ok());
  // The product-key file was removed earlier, so the fallback finds nothing and the candidate
  // stays empty.
  EXPECT_THAT(loads(), HasSubstr("Failed to get vyrKey from Zookeeper/file"));
  WriteBytes(dir_ / "creds" / ".encVYRKey", wrapped);
  EXPECT_EQ(loads(), "loaded");
  ::unsetenv("UUID");
}

TEST_F(CryptZkTest, ReWrapMovesTheProductKeyToTheNewPair) {
  const std::string product_key = RandomBytes(32);
  const std::string wrapped = LoadPairAndWrap(product_key);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped), nullptr);

  // Nothing loaded: refused, nothing written.
  auto rsa = IsRSA();
  ASSERT_TRUE(rsa.ok()) << ErrorText(rsa.err);
  EXPECT_FALSE(rsa.value);
  // The RSA pair is available but no product key has been loaded, so LoadedKey returns null and
  // the call ends before any wrap or store write.
  EXPECT_THAT(ErrorText(ReWrapVYRKey()), StartsWith("ErrInternalError: "));
  EXPECT_EQ(Node("vyrkey"), wrapped);
  EXPECT_FALSE(IsRSA().value);
  EXPECT_FALSE(fs::exists(dir_ / "creds" / ".encVYRKey"));

  // Load, then move to a new pair in another directory.
  ASSERT_EQ(InitVYRKeys(), nullptr);
  const fs::path new_keys = dir_ / "new";
  fs::create_directories(new_keys);
  ASSERT_EQ(GenerateAndWriteKeyPair(new_keys.string()), nullptr);
  // InitKeys swaps the RSA pair while the product key stays in the state. That is what lets the
  // re-wrap move it: the old private key is no longer needed once InitVYRKeys has run.
  ASSERT_EQ(InitKeys(new_keys.string()), nullptr);
  ASSERT_EQ(ReWrapVYRKey(), nullptr);

  const std::string stored = Node("vyrkey");
  EXPECT_EQ(stored.size(), 256u);
  // OAEP is randomized, so a different value alone proves little. Opening it with the new private
  // key through the openssl tool shows that the pair really changed.
  EXPECT_NE(stored, wrapped);
  EXPECT_EQ(OpensslOaep(new_keys / kPrivateKeyFileName, stored, false), product_key);
  EXPECT_TRUE(IsRSA().value);
  const fs::path file = dir_ / "creds" / ".encVYRKey";
  EXPECT_EQ(Slurp(file.string()), stored);
  EXPECT_EQ(ModeOf(file), 0u);

  // An existing file keeps its mode and holds only the new bytes.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // The old content is longer than the 256-byte wrap, so an overwrite in place without truncation
  // would leave a tail of 'z' and fail the comparison.
  WriteBytes(file, std::string(1000, 'z'));
  ASSERT_EQ(ReWrapVYRKey(), nullptr);
  EXPECT_EQ(Slurp(file.string()), Node("vyrkey"));
  EXPECT_EQ(ModeOf(file), 0644u);

  // A file that cannot be written (a folder in its place) is only logged:
  // the store holds the new wrap and "rsa".
  const std::string before = Node("vyrkey");
  fs::create_directories(dir_ / "blocked" / ".encVYRKey");
  SetVYRKeysPath((dir_ / "blocked").string());
  LogCapture::Get().Mark();
  EXPECT_EQ(ReWrapVYRKey(), nullptr);
  // The key pair and product key are unchanged, yet the wrap differs because OAEP draws a fresh
  // seed for each encryption. This shows the store write took place.
  EXPECT_NE(Node("vyrkey"), before);
  EXPECT_EQ(OpensslOaep(new_keys / kPrivateKeyFileName, Node("vyrkey"), false), product_key);
  EXPECT_THAT(LogCapture::Get().Since(),
              HasSubstr("level=error msg=\"ErrConfigWriteFailed: Failed to write vyrKey file, "));
  EXPECT_TRUE(fs::is_directory(dir_ / "blocked" / ".encVYRKey"));
}

TEST_F(CryptZkTest, ReWrapChangesNothingWhenThePrivateKeyCannotOpenTheNewWrap) {
  const std::string product_key = RandomBytes(32);
  const std::string wrapped = LoadPairAndWrap(product_key);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped), nullptr);
  // The product key must be loaded while the matching pair is in place; the cases below then
  // replace the RSA halves and leave the product key loaded.
  ASSERT_EQ(InitVYRKeys(), nullptr);
  fs::create_directories(dir_ / "other");
  ASSERT_EQ(GenerateAndWriteKeyPair((dir_ / "other").string()), nullptr);
  const fs::path file = dir_ / "creds" / ".encVYRKey";
  WriteBytes(file, "earlier file");

  struct Case {
    const char* name;
    fs::path pub_dir, priv_dir;  // a folder without key files: no key loaded
    std::string cause;
  };
  // In the first case both halves load but do not match, so the cipher fails inside UnwrapVYRKey.
  // In the second the private half is missing, so UnwrapVYRKey tries the default directories and
  // its load error becomes the cause.
  const Case cases[] = {
      {"public key of another pair", dir_ / "other", dir_ / "keys",
       "ErrInternalError: Failed to decrypt vyrKey, "},
      {"no private key", dir_ / "keys", dir_ / "empty",
       "ErrConfigWriteFailed: Failed to read private key, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)InitPubKey(c.pub_dir.string());
    (void)InitPriKey(c.priv_dir.string());
    LogCapture::Get().Mark();
    const std::string text = ErrorText(ReWrapVYRKey());
    EXPECT_THAT(text, StartsWith("ErrInternalError: Failed to re-wrap vyrKey, the private key "
                                 "does not open the new wrap, " +
                                 c.cause));
    EXPECT_THAT(LogCapture::Get().Since(),
                HasSubstr("level=error msg=\"ErrInternalError: Failed to re-wrap vyrKey"));
    // The trial unwrap comes before the first SetConfigParam, so the parameter, the "rsa" node and
    // the file all keep their earlier state.
    EXPECT_EQ(Node("vyrkey"), wrapped);
    EXPECT_FALSE(IsRSA().value);
    EXPECT_EQ(Slurp(file.string()), "earlier file");
  }

  // With the pair's own halves the same product key moves.
  ASSERT_EQ(InitKeys((dir_ / "other").string()), nullptr);
  ASSERT_EQ(ReWrapVYRKey(), nullptr);
  EXPECT_EQ(OpensslOaep(dir_ / "other" / kPrivateKeyFileName, Node("vyrkey"), false), product_key);
  EXPECT_EQ(Slurp(file.string()), Node("vyrkey"));
}

TEST_F(CryptZkTest, ReWrapPathsAndDefaults) {
  EXPECT_EQ(VYRKeysPath(), (dir_ / "creds").string());
  internal::ResetForTesting();
  EXPECT_EQ(VYRKeyFile(), ".creds/.encVYRKey");
  EXPECT_EQ(VYRCredsFile(), ".creds/.encVYRCreds");
  SetVYRKeysPath(productfiles::kProductDir);
  // The double slash arises because the product directory already ends in one and SetPathsLocked
  // adds another; the system resolves it as a single slash.
  EXPECT_EQ(VYRKeyFile(), "/etc/opt/ardane/vyr//.encVYRKey");
  EXPECT_EQ(VYRCredsFile(), "/etc/opt/ardane/vyr//.encVYRCreds");
}

TEST_F(CryptZkTest, TasksShareOneLoad) {
  const std::string product_key = RandomBytes(32);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", LoadPairAndWrap(product_key)), nullptr);
  const std::string sealed = Seal(product_key, "pw");
  std::vector<std::thread> tasks;
  std::atomic<int> unexpected{0};
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      if (i % 2 == 0) {
        if (InitVYRKeys() != nullptr) ++unexpected;
      } else {
        // A decrypt that runs before the load has tried its unwrap gets the sealed text back, and
        // a later one gets "pw". Both are valid here; an error or another value is not.
        auto r = DecryptWithVYREncKeyStr(sealed);
        if (!r.ok() || (r.value != sealed && r.value != "pw")) ++unexpected;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_TRUE(internal::GetStateForTesting().key_loaded);
  EXPECT_EQ(DecryptWithVYREncKeyStr(sealed).value, "pw");
  // Scheduling decides whether a decrypt runs before the first InitVYRKeys, so the message may be
  // absent, but it must not repeat per task.
  EXPECT_LE(LogCapture::Count(LogCapture::Get().Since(), "Init VYR Key not called for the module"),
            1);
}

}  // namespace
}  // namespace vyr::crypt
