// The process's handle, asked for by many tasks at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "microservices/common/db/vtssql/db_instance.h"
#include "microservices/common/db/vtssql/vtssql.h"

namespace vyr::vtssql {
namespace {

TEST(VtssqlInstance, RacedFirstCallsGiveOneHandle) {
  std::vector<SqlDB*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = i % 2 ? &Instance() : &db::Instance(); });
  }
  for (auto& t : threads) t.join();
  for (SqlDB* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace vyr::vtssql
