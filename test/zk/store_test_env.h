// The store connection of a test process pointed at the test ZooKeeper
// (CTest fixture `zk`), for test fixtures that go through the product's
// store package. Mix it into a fixture beside its ::testing::Test base:
//
//   class MyTest : public ::testing::Test, public vyr::testzk::StoreTestEnv {
//     void SetUp() override {
//       if (!EnterStore()) GTEST_SKIP() << "no test ZooKeeper";
//       session_ = WipeStore();
//     }
//     void TearDown() override {
//       vyr::vzk::internal::ResetForTesting();
//       if (session_) session_->Close();
//       LeaveStore();
//     }
//   };
//
// Header-only. Not thread-safe: EnterStore and LeaveStore change the
// process's working directory and environment; call them from the test's
// main thread only. Session and DeleteTree may be called from any thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "shared/vzk/vzk.h"
#include "shared/vzk/zk/zk.h"
#include "test/zk/zk_test_env.h"

namespace vyr::testzk {

class StoreTestEnv {
 protected:
  // The digest identity the store connection and the test's own sessions use.
  static constexpr const char* kUser = "vyruser";
  static constexpr const char* kPassword = "store-test-password";

  // Loads the fixture, makes its product directory the working directory
  // (the store connection finds its TLS files under certs/ there) and points
  // ZK_URI, ZK_DIGEST_USER and ZK_DIGEST_PASSWORD at the TLS port. False,
  // with nothing changed, when there is no test ZooKeeper.
  bool EnterStore() {
    auto env = ZkTestEnv::Load();
    if (!env) return false;
    env_ = *env;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(env_.ProductDir());
    ::setenv("ZK_DIGEST_USER", kUser, 1);
    ::setenv("ZK_DIGEST_PASSWORD", kPassword, 1);
    ::setenv("ZK_URI", env_.TlsAddress().c_str(), 1);
    return true;
  }

  // Restores the working directory EnterStore found; nothing when it did
  // not succeed.
  void LeaveStore() {
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
  }

  // A session of the test's own over TLS, authenticated as `user`/`password`,
  // as another process would be.
  std::shared_ptr<zk::Conn> Session(const std::string& user = kUser,
                                    const std::string& password = kPassword) const {
    auto conn = zk::Conn::Connect({env_.TlsAddress()}, env_.TlsOptions());
    EXPECT_TRUE(conn.ok());
    EXPECT_EQ(conn.value->AddAuth("digest", user + ":" + password), nullptr);
    return conn.value;
  }

  // Removes `path` and everything below it; a missing node is no error.
  // A node the session may not read (a test's own "no access" node) cannot
  // list its children but can still be deleted through its parent.
  static void DeleteTree(zk::Conn& conn, const std::string& path) {
    auto kids = conn.Children(path);
    if (kids.ok()) {
      for (const auto& k : kids.value) DeleteTree(conn, path + "/" + k);
    }
    (void)conn.Delete(path, -1);
  }

  // Opens a Session(), removes the product's whole node tree with it and
  // returns the session, still open: the caller closes it.
  std::shared_ptr<zk::Conn> WipeStore() const {
    auto conn = Session();
    DeleteTree(*conn, vzk::kRootNode);
    return conn;
  }

  ZkTestEnv env_;

 private:
  std::filesystem::path old_cwd_;
};

}  // namespace vyr::testzk
