// Credentials: opened against published GCM vectors and a credential made
// by Python's cryptography package; the product key's state walk as the
// credential reader sees it, against the test ZooKeeper.
#include "microservices/common/crypt/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "microservices/common/crypt/crypt_test_env.h"
#include "microservices/common/crypt/key_files.h"
#include "microservices/common/crypt/product_key.h"
#include "shared/vzk/vzk.h"

namespace vyr::crypt {
namespace {

TEST_F(CryptTest, OpensPublishedGcmVectors) {
  // The published GCM test cases 3 (AES-128) and 15 (AES-256): same
  // nonce and plaintext, stored as ciphertext || tag || nonce.
  const std::string plain = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string nonce = Unhex("cafebabefacedbaddecaf888");
  struct Vector {
    std::string key, ciphertext, tag;
  };
  const Vector vectors[] = {
      {Unhex("feffe9928665731c6d6a8f9467308308"),
       Unhex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
             "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"),
       Unhex("4d5c2af327cd64a62cf35abd2ba6fab4")},
      {Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       Unhex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
             "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"),
       Unhex("b094dac5d93471bdec1a502270e3cc6c")},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.key.size());
    auto opened = DecryptGCM(v.ciphertext + v.tag + nonce, v.key);
    ASSERT_TRUE(opened.ok()) << ErrorText(opened.err);
    EXPECT_EQ(opened.value, plain);
    // The nonce in front (the other common layout) does not open.
    EXPECT_FALSE(DecryptGCM(nonce + v.ciphertext + v.tag, v.key).ok());
  }
}

TEST_F(CryptTest, OpensACredentialMadeByPython) {
  if (RunCommand({kPython, "-c", "import cryptography.hazmat.primitives.ciphers.aead"}).status !=
      0) {
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  const char* script =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key, nonce, plain = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
      "print((AESGCM(key).encrypt(nonce, plain, None) + nonce).hex())\n";
  for (size_t key_len : {16u, 24u, 32u}) {
    for (const std::string& plain : {std::string("S3cret-DB-p@ss"), std::string()}) {
      SCOPED_TRACE(std::to_string(key_len) + " " + plain);
      const std::string key = RandomBytes(key_len), nonce = RandomBytes(12);
      auto made = RunCommand({kPython, "-c", script, Hex(key), Hex(nonce), Hex(plain)});
      ASSERT_EQ(made.status, 0) << made.err;
      const std::string sealed = Unhex(made.out.substr(0, made.out.find('\n')));
      ASSERT_EQ(sealed.size(), plain.size() + 28);
      auto opened = DecryptGCM(sealed, key);
      ASSERT_TRUE(opened.ok()) << ErrorText(opened.err);
      EXPECT_EQ(opened.value, plain);
    }
  }
}

TEST_F(CryptTest, GcmFailures) {
  const std::string key = RandomBytes(32);
  const std::string sealed = Seal(key, "credential");
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  struct Case {
    const char* name;
    std::string data, key, error;
  };
  const std::string auth = "cipher: message authentication failed";
  const Case cases[] = {
      {"15 bytes", std::string(15, 'x'), key,
       "ErrInternalError: Failed to decrypt, ciphertext too short"},
      {"empty", "", key, "ErrInternalError: Failed to decrypt, ciphertext too short"},
      {"16 bytes", std::string(16, 'x'), key, auth},
      {"27 bytes", std::string(27, 'x'), key, auth},
      {"ciphertext changed", flip(sealed, 0), key, auth},
      {"tag changed", flip(sealed, sealed.size() - 13), key, auth},
      {"nonce changed", flip(sealed, sealed.size() - 1), key, auth},
      {"other key", sealed, RandomBytes(32), auth},
      {"key of 15 bytes", sealed, RandomBytes(15), "invalid key size 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DecryptGCM(c.data, c.key);
    EXPECT_THAT(ErrorText(opened.err), HasSubstr(c.error));
  }
  EXPECT_EQ(DecryptGCM(sealed, key).value, "credential");
  const std::string log = LogCapture::Get().Since();
  EXPECT_THAT(log, HasSubstr("Failed to decrypt : "));
  // The short-data failure is not logged; only the lengths are, never the key.
  EXPECT_EQ(LogCapture::Count(log, "Failed to decrypt, ciphertext too short"), 0);
  EXPECT_THAT(log, HasSubstr("Before Decrypt: 15"));
  EXPECT_THAT(log, HasSubstr("Key: 32"));
  EXPECT_THAT(log, Not(HasSubstr(Hex(key))));
}

TEST_F(CryptZkTest, PassThroughUntilTheLoadTriesAnUnwrap) {
  const std::string product_key = RandomBytes(32);
  const std::string wrapped = LoadPairAndWrap(product_key);
  const std::string sealed = Seal(product_key, "db-password");

  // Fresh process, "vyrkey" empty and no product-key file: the first call
  // starts the load, which stops before any unwrap; input comes back.
  auto first = DecryptWithVYREncKeyStr(sealed);
  ASSERT_TRUE(first.ok()) << ErrorText(first.err);
  EXPECT_EQ(first.value, sealed);
  auto s = internal::GetStateForTesting();
  EXPECT_TRUE(s.init_called);
  EXPECT_TRUE(s.pass_through);
  EXPECT_FALSE(s.key_loaded);
  const std::string log = LogCapture::Get().Since();
  EXPECT_THAT(log, HasSubstr("Failed to get vyrKey from zookeeper, reading from file"));
  EXPECT_THAT(log, HasSubstr("Failed to get vyrKey from Zookeeper/file"));
  EXPECT_THAT(log, HasSubstr("Init VYR Key not called for the module"));

  // The key appears in the store, but no second load is started.
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped), nullptr);
  EXPECT_EQ(DecryptWithVYREncKeyStr(sealed).value, sealed);
  EXPECT_FALSE(internal::GetStateForTesting().key_loaded);
  EXPECT_EQ(LogCapture::Count(LogCapture::Get().Since(), "Init VYR Key not called for the module"),
            1);

  // An explicit load from there succeeds; now values decrypt.
  ASSERT_EQ(InitVYRKeys(), nullptr);
  EXPECT_EQ(DecryptWithVYREncKeyStr(sealed).value, "db-password");
  EXPECT_THAT(LogCapture::Get().Since(), HasSubstr("Initialized VYR keys successfully"));

  // Loaded: 15 bytes are too short, 20 bytes fail authentication.
  auto short_value = DecryptWithVYREncKeyStr(std::string(15, 'a'));
  EXPECT_EQ(ErrorText(short_value.err),
            "ErrInternalError: Failed to decrypt the cred, ErrInternalError: Failed to decrypt, "
            "ciphertext too short");
  EXPECT_EQ(short_value.value, "");
  EXPECT_EQ(ErrorText(DecryptWithVYREncKeyStr(std::string(20, 'a')).err),
            "ErrInternalError: Failed to decrypt the cred, cipher: message authentication failed");

  // A second load after a success changes nothing, even with "vyrkey" gone bad.
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", "garbage"), nullptr);
  EXPECT_EQ(InitVYRKeys(), nullptr);
  EXPECT_EQ(DecryptWithVYREncKeyStr(sealed).value, "db-password");
}

TEST_F(CryptZkTest, FailedUnwrapEndsThePassThrough) {
  const std::string product_key = RandomBytes(32);
  LoadPairAndWrap(product_key);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", RandomBytes(256)), nullptr);

  // The first call still passes its input; the load it started fails.
  EXPECT_EQ(DecryptWithVYREncKeyStr("stored").value, "stored");
  auto s = internal::GetStateForTesting();
  EXPECT_FALSE(s.pass_through);
  EXPECT_FALSE(s.key_loaded);
  auto failed = DecryptWithVYREncKeyStr("stored");
  EXPECT_EQ(ErrorText(failed.err), "ErrInternalError: Failed to decrypt the cred, nocred");
  EXPECT_EQ(failed.value, "");
  EXPECT_THAT(ErrorText(InitVYRKeys()),
              StartsWith("ErrInternalError: Failed to get the vyrKey, ErrInternalError: Failed to "
                         "decrypt vyrKey, "));

  // A private key that fails to load counts as a failed unwrap too.
  internal::ResetForTesting();
  internal::SetDefaultKeyDirsForTesting((dir_ / "none").string(), (dir_ / "none").string());
  SetVYRKeysPath((dir_ / "creds").string());
  EXPECT_EQ(DecryptWithVYREncKeyStr("stored").value, "stored");
  EXPECT_EQ(ErrorText(DecryptWithVYREncKeyStr("stored").err),
            "ErrInternalError: Failed to decrypt the cred, nocred");

  // An explicit load from the failed state runs again and can succeed.
  ASSERT_EQ(InitKeys((dir_ / "keys").string()), nullptr);
  ASSERT_EQ(vzk::SetConfigParam(
                "vyrkey", OpensslOaep(dir_ / "keys" / kPrivateKeyFileName, product_key, true)),
            nullptr);
  EXPECT_EQ(InitVYRKeys(), nullptr);
  EXPECT_EQ(DecryptWithVYREncKeyStr(Seal(product_key, "x")).value, "x");
}

TEST_F(CryptZkTest, FreshProcessPassesTheStoredCredentialThrough) {
  const std::string product_key = RandomBytes(32);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", LoadPairAndWrap(product_key)), nullptr);
  const std::string sealed = Seal(product_key, "pw");
  ASSERT_EQ(vzk::SetConfigParam("db_cred", sealed), nullptr);
  // The first fetch returns the stored bytes and loads the key on the way;
  // decrypting that text again gives the clear credential.
  auto fetched = GetEncryptedFromZK("DB_CRED");
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched.value, sealed);
  EXPECT_EQ(DecryptWithVYREncKeyStr(fetched.value).value, "pw");
}

}  // namespace
}  // namespace vyr::crypt
