#pragma once

// The SQLite connection pool of the node's database.
//
// Up to four connections; a lease gives one connection to one thread at a
// time. Every call takes a Context: a wait for a free connection, a busy wait
// for the write lock (at most the 5-second busy timeout) and a long statement
// all end when the context is cancelled or its deadline passes, and the call
// then fails with the context's error. After Close every call fails with
// ErrDBClosed.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

struct sqlite3_stmt;

namespace nvr::storage {

// "sql: no rows in result set": a single-row read found nothing.
extern const Error ErrNoRows;
// "sql: database is closed"
extern const Error ErrDBClosed;

// The result codes of a failed SQLite call, carried as the error's payload
// (for exact checks such as SQLITE_CONSTRAINT_UNIQUE).
struct SQLiteCode {
  int primary = 0;
  int extended = 0;
};

// Bytes bound as a blob.
struct Blob {
  std::string bytes;
};

// A value bound to a placeholder. Booleans bind as 1 or 0, an absent optional
// as NULL.
class Arg {
 public:
  using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

  Arg(std::nullptr_t) : v_(nullptr) {}
  template <std::integral I>
  Arg(I v) : v_(static_cast<int64_t>(v)) {}
  Arg(double v) : v_(v) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const char* v) : v_(std::string(v)) {}
  Arg(Blob v) : v_(std::move(v)) {}
  template <class T>
  Arg(const std::optional<T>& v) : v_(nullptr) {
    if (v) v_ = Arg(*v).v_;
  }

  const Value& value() const { return v_; }

 private:
  Value v_;
};
using Args = std::vector<Arg>;

// One result row, valid during the row callback only. Getters convert as
// SQLite does; a NULL reads as 0 or the empty text.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::string Bytes(int col) const;  // a blob or text as raw bytes
  std::optional<std::string> NullableText(int col) const;
  std::optional<int64_t> NullableInt64(int col) const;

 private:
  sqlite3_stmt* st_;
};

using RowFunc = std::function<Status(const Row&)>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertID = 0;
};

// Anything that runs statements: the pool (a connection per call) and an open
// transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs the query and calls onRow for each row in order; the first error of
  // onRow ends the query and is returned.
  virtual Status Query(const Context& ctx, std::string_view sql, const Args& args,
                       const RowFunc& onRow) = 0;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql,
                                  const Args& args = {}) = 0;

  // The first row only; ErrNoRows when the query yields none.
  Status QueryRow(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& onRow);
};

class Pool;
struct Conn;

// An open IMMEDIATE transaction on one leased connection. Destroying it
// without Commit rolls it back.
class Tx final : public Querier {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Status Query(const Context& ctx, std::string_view sql, const Args& args,
               const RowFunc& onRow) override;
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  // Runs a script of several statements (sqlite3_exec).
  Status ExecScript(const Context& ctx, std::string_view script);

  Status Commit();
  void Rollback();

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, std::shared_ptr<Conn> conn, bool foreignKeysOff);
  void end();
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Conn> conn_;
  bool foreignKeysOff_;
  bool done_ = false;
};

class Pool final : public Querier, public std::enable_shared_from_this<Pool> {
 public:
  static constexpr int kMaxConns = 4;
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens (creating when missing) the database file with mode 0600; the
  // first connection is opened at once.
  static Result<std::shared_ptr<Pool>> Open(const std::filesystem::path& path,
                                            int size = kMaxConns);
  ~Pool() override;

  Status Query(const Context& ctx, std::string_view sql, const Args& args,
               const RowFunc& onRow) override;
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  // BEGIN IMMEDIATE: the write lock is taken now, so a busy wait happens here
  // where the busy handler serves it.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
  // The same on a connection with foreign keys switched off until the
  // transaction ends (the switch is ignored inside a transaction, so it is
  // made before BEGIN). Only for rebuilding a table that others reference,
  // which would otherwise cascade deletes into them; check PRAGMA
  // foreign_key_check before Commit.
  Result<std::unique_ptr<Tx>> BeginWithoutForeignKeys(const Context& ctx);

  // Marks the pool closed, waits (bounded) for leased connections and closes
  // the idle ones; a connection still leased closes when it is returned.
  void Close();

  const std::filesystem::path& Path() const { return path_; }

 private:
  friend class Tx;
  Result<std::unique_ptr<Tx>> begin(const Context& ctx, bool foreignKeysOff);
  Pool(std::filesystem::path path, int size);
  struct Waiter;
  Result<std::shared_ptr<Conn>> acquire(const Context& ctx);
  // Opens a connection whose place is counted already (open_ and leased_);
  // called with `lock` held, returns without it.
  Result<std::shared_ptr<Conn>> openCounted(std::unique_lock<std::mutex>& lock);
  // To the first waiter, else to the idle list; closed when the pool is closed
  // or the connection is not `reusable`.
  void release(std::shared_ptr<Conn> conn, bool reusable = true);
  // A place for one more connection is free: the first waiter opens it.
  void grantPlaceLocked();
  Result<std::shared_ptr<Conn>> openConn();

  std::filesystem::path path_;
  int size_;
  std::mutex mu_;
  std::condition_variable cv_;  // Close waits here for the leases to end
  bool closed_ = false;
  int open_ = 0;    // connections opened or being opened
  int leased_ = 0;  // connections handed out
  std::vector<std::shared_ptr<Conn>> idle_;
  // Callers waiting for a connection, first come first served: each returned
  // connection wakes exactly one of them.
  std::deque<Waiter*> waiters_;
};

// BEGIN IMMEDIATE ... COMMIT around fn. A failed begin gives "begin tx: %w";
// an error of fn rolls back and is returned unchanged; the commit's error is
// returned unchanged.
Status WithTx(const Context& ctx, Pool& pool, const std::function<Status(Tx&)>& fn);

// Opens the node database: creates its directory (0700) when missing, makes
// the path absolute, opens the pool, switches the journal to WAL and pings.
Result<std::shared_ptr<Pool>> NewDB(const std::filesystem::path& path);

}  // namespace nvr::storage
