// The pool behind every real back end: it hands driver connections out to
// one task at a time, makes them on demand up to the open limit, keeps a
// few idle ones and retires old ones. Back ends supply the connections.
//
// Thread-safety: the pool and its statements may be used by any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "microservices/common/db/sql.h"

namespace vyr::db::internal {

// What a statement run gives back.
enum class Mode { kExec, kQuery, kQueryRow };
struct Outcome {
  ExecResult exec;
  Rows rows;  // kQueryRow: at most one row
};

// A statement to run: `id` 0 runs `text` once (prepared and freed when it
// has arguments); any other id names a prepared statement that the
// connection keeps for later runs.
struct Statement {
  uint64_t id = 0;
  std::string_view text;
};

// One driver connection; used by one task at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<Outcome> Run(const Statement& stmt, const Args& args, Mode mode) = 0;
  // Prepares and keeps statement `id` (nothing when it is kept already).
  virtual error Prepare(uint64_t id, std::string_view text) = 0;
  // Frees statement `id` if this connection keeps it.
  virtual void Free(uint64_t id) = 0;
  virtual error Ping() = 0;
  virtual error Begin() = 0;
  virtual error Commit() = 0;
  virtual error Rollback() = 0;
  // Whether the connection was lost (then it is closed, never reused).
  virtual bool Broken() const = 0;
};

using Connector = std::function<Result<std::unique_ptr<Conn>>()>;

// A pool that makes its connections with `connect`. Connects nothing now.
DBPtr NewPool(Dialect dialect, Connector connect, const PoolOptions& options);

}  // namespace vyr::db::internal
