#include "server/internal/storage/db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "server/platform/core/time.h"

namespace nvr::storage {

const Error ErrNoRows = Error::Fixed("sql: no rows in result set");
const Error ErrDBClosed = Error::Fixed("sql: database is closed");

namespace {

constexpr size_t kStatementCacheSize = 64;
constexpr int kProgressSteps = 1000;
constexpr std::chrono::seconds kCloseWait{5};

struct StmtDeleter {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

}  // namespace

struct Conn {
  std::unique_ptr<SQLite::Database> db;
  // The context of the call running on this connection, read by the busy and
  // progress handlers; null when none (commit, rollback).
  const Context* ctx = nullptr;
  std::chrono::steady_clock::time_point busySince;
  // Prepared statements by SQL text; destroyed before db.
  std::unordered_map<std::string, StmtPtr> stmts;

  sqlite3* handle() const { return db->getHandle(); }
};

namespace {

// Sets the connection's current context for the duration of one call.
class CallScope {
 public:
  CallScope(Conn& c, const Context* ctx) : c_(c), saved_(c.ctx) { c_.ctx = ctx; }
  ~CallScope() { c_.ctx = saved_; }

 private:
  Conn& c_;
  const Context* saved_;
};

// Sleeps 1, 2, 5, 10, 20, 50, 50 ... ms between attempts and gives up once the
// busy timeout has passed since the first attempt, or the call's context ends.
int busyHandler(void* arg, int count) {
  using namespace std::chrono;
  static constexpr milliseconds kDelays[] = {1ms, 2ms, 5ms, 10ms, 20ms, 50ms};
  auto* c = static_cast<Conn*>(arg);
  auto now = steady_clock::now();
  if (count == 0) c->busySince = now;
  auto deadline = c->busySince + Pool::kBusyTimeout;
  if (now >= deadline) return 0;
  milliseconds delay = kDelays[std::min<size_t>(count, std::size(kDelays) - 1)];
  auto wake = std::min(now + delay, deadline);
  if (c->ctx == nullptr) {
    std::this_thread::sleep_until(wake);
    return 1;
  }
  return c->ctx->SleepUntil(wake) ? 1 : 0;
}

int progressHandler(void* arg) {
  auto* c = static_cast<Conn*>(arg);
  return c->ctx != nullptr && c->ctx->Done() ? 1 : 0;
}

// The instant of a text value; none for other types and unparseable text.
std::optional<Time> instantOf(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                        static_cast<size_t>(sqlite3_value_bytes(v)));
  Result<Time> t = ParseTime(text);
  if (!t) return std::nullopt;
  return *t;
}

// nvr_ts(text): the instant of an RFC 3339 text in nanoseconds since the
// epoch, NULL when it does not parse. Lets SQL compare times as instants.
void nvrTs(sqlite3_context* sc, int, sqlite3_value** argv) {
  std::optional<Time> t = instantOf(argv[0]);
  if (!t) {
    sqlite3_result_null(sc);
    return;
  }
  sqlite3_result_int64(sc, t->time_since_epoch().count());
}

// nvr_not_older(incoming, stored): 1 when the incoming time is at or after
// the stored one, the guard of last-writer-wins upserts. A stored time that
// does not parse is older than any that does, so that such a row does not
// refuse every later update; an incoming one that does not parse never wins.
void nvrNotOlder(sqlite3_context* sc, int, sqlite3_value** argv) {
  std::optional<Time> incoming = instantOf(argv[0]), stored = instantOf(argv[1]);
  sqlite3_result_int(sc, incoming && (!stored || *incoming >= *stored) ? 1 : 0);
}

// The error of a failed SQLite call. When the call's context has ended, an
// interrupted statement or a given-up busy wait reports the context's error.
Error sqliteError(const Conn& c, const Context* ctx, int rc) {
  int primary = rc & 0xff;
  if (ctx != nullptr && (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY)) {
    if (std::optional<Error> e = ctx->Err()) return *e;
  }
  const char* msg = c.db ? sqlite3_errmsg(c.handle()) : sqlite3_errstr(rc);
  int extended = c.db ? sqlite3_extended_errcode(c.handle()) : rc;
  if ((extended & 0xff) != primary) extended = rc;
  return Error(msg).WithPayload(SQLiteCode{primary, extended});
}

// A prepared statement for one call: the cached one when it is free, else a
// fresh one, kept in the cache when there is room and finalized after the call
// otherwise. A statement still stepping (a query run from inside another's row
// callback) is never reset or finalized under its caller.
struct Prepared {
  sqlite3_stmt* st = nullptr;
  StmtPtr owned;
};

Result<Prepared> prepare(Conn& c, const Context* ctx, std::string_view sql) {
  auto it = c.stmts.find(std::string(sql));
  if (it != c.stmts.end() && sqlite3_stmt_busy(it->second.get()) == 0) {
    return Prepared{it->second.get(), nullptr};
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(c.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return Fail(sqliteError(c, ctx, rc));
  }
  if (raw == nullptr) return Fail("empty statement");
  if (it == c.stmts.end() && c.stmts.size() < kStatementCacheSize) {
    c.stmts.emplace(std::string(sql), StmtPtr(raw));
    return Prepared{raw, nullptr};
  }
  return Prepared{raw, StmtPtr(raw)};
}

// Leaves a cached statement ready for its next use.
class StmtScope {
 public:
  explicit StmtScope(sqlite3_stmt* st) : st_(st) {}
  ~StmtScope() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

 private:
  sqlite3_stmt* st_;
};

Status bind(Conn& c, const Context* ctx, sqlite3_stmt* st, const Args& args) {
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st)) {
    return Fail(Errorf("sql: expected {} arguments, got {}", sqlite3_bind_parameter_count(st),
                       args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(st, idx);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return sqlite3_bind_int64(st, idx, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(st, idx, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            // The arguments outlive the statement's use; bindings are cleared after it.
            return sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(st, idx, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
          }
        },
        args[i].value());
    if (rc != SQLITE_OK) return Fail(sqliteError(c, ctx, rc));
  }
  return Ok();
}

Status connQuery(Conn& c, const Context& ctx, std::string_view sql, const Args& args,
                 const RowFunc& onRow) {
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  CallScope scope(c, &ctx);
  Result<Prepared> p = prepare(c, &ctx, sql);
  if (!p) return Fail(p.error());
  sqlite3_stmt* st = p->st;
  StmtScope reset(st);
  if (Status s = bind(c, &ctx, st, args); !s) return s;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return Ok();
    if (rc != SQLITE_ROW) return Fail(sqliteError(c, &ctx, rc));
    if (Status s = onRow(Row(st)); !s) return s;
  }
}

Result<ExecResult> connExec(Conn& c, const Context& ctx, std::string_view sql, const Args& args) {
  Status s = connQuery(c, ctx, sql, args, [](const Row&) { return Ok(); });
  if (!s) return Fail(s.error());
  return ExecResult{sqlite3_changes64(c.handle()), sqlite3_last_insert_rowid(c.handle())};
}

Status connScript(Conn& c, const Context* ctx, const std::string& script) {
  if (ctx != nullptr) {
    if (std::optional<Error> e = ctx->Err()) return Fail(*e);
  }
  CallScope scope(c, ctx);
  int rc = sqlite3_exec(c.handle(), script.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(c, ctx, rc));
  return Ok();
}

// Switches foreign keys back on; false when they may still be off (the switch
// failed, or a transaction that would not end made SQLite ignore it), so that
// the connection is dropped rather than reused.
bool foreignKeysBackOn(Conn& c) {
  return connScript(c, nullptr, "PRAGMA foreign_keys=ON").has_value() &&
         sqlite3_get_autocommit(c.handle()) != 0;
}

// Creates the file with mode 0600 before SQLite opens it; SQLite gives the
// -wal and -shm files the database file's mode.
Status precreate(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error(std::strerror(errno)));
  ::close(fd);
  return Ok();
}

}  // namespace

// ---- Row

int Row::ColumnCount() const { return sqlite3_column_count(st_); }
bool Row::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t Row::Int64(int col) const { return sqlite3_column_int64(st_, col); }
double Row::Double(int col) const { return sqlite3_column_double(st_, col); }

std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

std::string Row::Bytes(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

std::optional<std::string> Row::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Row::NullableInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

// ---- Querier

Status Querier::QueryRow(const Context& ctx, std::string_view sql, const Args& args,
                         const RowFunc& onRow) {
  // Ends the query after the first row.
  static const Error kStop = Error::Fixed("stop after first row");
  bool found = false;
  Status s = Query(ctx, sql, args, [&](const Row& r) -> Status {
    found = true;
    if (Status st = onRow(r); !st) return st;
    return Fail(kStop);
  });
  if (!s && !Is(s.error(), kStop)) return s;
  if (!found) return Fail(ErrNoRows);
  return Ok();
}

// ---- Pool

Pool::Pool(std::filesystem::path path, int size) : path_(std::move(path)), size_(size) {}

Pool::~Pool() { Close(); }

Result<std::shared_ptr<Pool>> Pool::Open(const std::filesystem::path& path, int size) {
  if (Status s = precreate(path); !s) return Fail(s.error());
  std::shared_ptr<Pool> pool(new Pool(path, std::max(size, 1)));
  Result<std::shared_ptr<Conn>> c = pool->acquire(Context::Background());
  if (!c) return Fail(c.error());
  pool->release(std::move(*c));
  return pool;
}

Result<std::shared_ptr<Conn>> Pool::openConn() {
  auto c = std::make_shared<Conn>();
  try {
    c->db = std::make_unique<SQLite::Database>(
        path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
  } catch (const SQLite::Exception& e) {
    return Fail(
        Error(e.what()).WithPayload(SQLiteCode{e.getErrorCode() & 0xff, e.getExtendedErrorCode()}));
  }
  // No PRAGMA busy_timeout: it would replace our busy handler.
  sqlite3_busy_handler(c->handle(), busyHandler, c.get());
  sqlite3_progress_handler(c->handle(), kProgressSteps, progressHandler, c.get());
  int rc = sqlite3_create_function_v2(c->handle(), "nvr_ts", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      nullptr, nvrTs, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(*c, nullptr, rc));
  rc = sqlite3_create_function_v2(c->handle(), "nvr_not_older", 2,
                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nvrNotOlder, nullptr,
                                  nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(*c, nullptr, rc));
  Context background;
  if (Status s = connScript(*c, &background,
                            "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; "
                            "PRAGMA wal_autocheckpoint=4000;");
      !s) {
    return Fail(s.error());
  }
  return c;
}

// A caller waiting in acquire; release hands it a connection, or a place to
// open one, and wakes it alone.
struct Pool::Waiter {
  std::condition_variable cv;
  std::shared_ptr<Conn> conn;
  bool place = false;  // open_ and leased_ already count its connection
};

Result<std::shared_ptr<Conn>> Pool::acquire(const Context& ctx) {
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  // Destroyed in reverse order: the lock is released first, then the
  // registration (waiting for a running callback), then the waiter it touches.
  Waiter me;
  Context::Registration wake;
  bool registered = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ErrDBClosed);
    if (!idle_.empty()) {
      std::shared_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      ++leased_;
      return c;
    }
    if (open_ < size_) {
      ++open_;
      ++leased_;
      return openCounted(lock);
    }
    if (std::optional<Error> e = ctx.Err()) return Fail(*e);
    if (!registered) {
      // Registered without the lock: the callback takes it, and runs at once
      // when the context has already ended.
      lock.unlock();
      wake = ctx.OnCancel([this, &me] {
        std::lock_guard l(mu_);
        me.cv.notify_one();
      });
      registered = true;
      lock.lock();
      continue;
    }
    waiters_.push_back(&me);
    me.cv.wait(lock, [&] { return me.conn || me.place || closed_ || ctx.Done(); });
    std::erase(waiters_, &me);  // still queued when woken by the close or the context
    if (me.conn) return std::move(me.conn);
    if (me.place) return openCounted(lock);
  }
}

Result<std::shared_ptr<Conn>> Pool::openCounted(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  Result<std::shared_ptr<Conn>> c = openConn();
  if (!c) {
    lock.lock();
    --open_;
    --leased_;
    if (closed_) {
      cv_.notify_all();
    } else {
      grantPlaceLocked();  // the next waiter tries for itself
    }
    lock.unlock();
  }
  return c;
}

void Pool::grantPlaceLocked() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  ++open_;
  ++leased_;
  w->place = true;
  // Under the lock: once unlocked, the woken waiter may return and be gone.
  w->cv.notify_one();
}

void Pool::release(std::shared_ptr<Conn> conn, bool reusable) {
  if (reusable && conn->db && sqlite3_get_autocommit(conn->handle()) == 0) {
    // A transaction left open by a failed step must not leak into the next
    // lease; a connection whose transaction will not end is dropped.
    reusable = connScript(*conn, nullptr, "ROLLBACK").has_value();
  }
  std::shared_ptr<Conn> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !reusable) {
      --leased_;
      --open_;
      drop = std::move(conn);
      if (closed_) {
        cv_.notify_all();
      } else {
        grantPlaceLocked();
      }
    } else if (!waiters_.empty()) {
      // Stays leased: it goes straight to the first waiter.
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(conn);
      w->cv.notify_one();
    } else {
      --leased_;
      idle_.push_back(std::move(conn));
    }
  }
}

void Pool::Close() {
  std::vector<std::shared_ptr<Conn>> drop;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (Waiter* w : waiters_) w->cv.notify_one();
    cv_.wait_for(lock, kCloseWait, [&] { return leased_ == 0; });
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
}

namespace {
// Returns a leased connection to its pool at the end of a call.
class LeaseGuard {
 public:
  LeaseGuard(std::function<void(std::shared_ptr<Conn>)> release, std::shared_ptr<Conn> c)
      : release_(std::move(release)), c_(std::move(c)) {}
  ~LeaseGuard() { release_(std::move(c_)); }
  Conn& conn() { return *c_; }

 private:
  std::function<void(std::shared_ptr<Conn>)> release_;
  std::shared_ptr<Conn> c_;
};
}  // namespace

Status Pool::Query(const Context& ctx, std::string_view sql, const Args& args,
                   const RowFunc& onRow) {
  Result<std::shared_ptr<Conn>> c = acquire(ctx);
  if (!c) return Fail(c.error());
  LeaseGuard lease([this](std::shared_ptr<Conn> x) { release(std::move(x)); }, std::move(*c));
  return connQuery(lease.conn(), ctx, sql, args, onRow);
}

Result<ExecResult> Pool::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  Result<std::shared_ptr<Conn>> c = acquire(ctx);
  if (!c) return Fail(c.error());
  LeaseGuard lease([this](std::shared_ptr<Conn> x) { release(std::move(x)); }, std::move(*c));
  return connExec(lease.conn(), ctx, sql, args);
}

Result<std::unique_ptr<Tx>> Pool::Begin(const Context& ctx) { return begin(ctx, false); }

Result<std::unique_ptr<Tx>> Pool::BeginWithoutForeignKeys(const Context& ctx) {
  return begin(ctx, true);
}

Result<std::unique_ptr<Tx>> Pool::begin(const Context& ctx, bool foreignKeysOff) {
  Result<std::shared_ptr<Conn>> c = acquire(ctx);
  if (!c) return Fail(c.error());
  Status s = foreignKeysOff ? connScript(**c, &ctx, "PRAGMA foreign_keys=OFF") : Ok();
  if (s) s = connScript(**c, &ctx, "BEGIN IMMEDIATE");
  if (!s) {
    release(std::move(*c), !foreignKeysOff || foreignKeysBackOn(**c));
    return Fail(s.error());
  }
  return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(*c), foreignKeysOff));
}

// ---- Tx

Tx::Tx(std::shared_ptr<Pool> pool, std::shared_ptr<Conn> conn, bool foreignKeysOff)
    : pool_(std::move(pool)), conn_(std::move(conn)), foreignKeysOff_(foreignKeysOff) {}

Tx::~Tx() { Rollback(); }

Status Tx::Query(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& onRow) {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  return connQuery(*conn_, ctx, sql, args, onRow);
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  return connExec(*conn_, ctx, sql, args);
}

Status Tx::ExecScript(const Context& ctx, std::string_view script) {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  return connScript(*conn_, &ctx, std::string(script));
}

Status Tx::Commit() {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  // Commit and rollback run without the context: both are short, and an
  // interrupted commit would leave the outcome unclear to the caller.
  Status s = connScript(*conn_, nullptr, "COMMIT");
  end();
  return s;
}

// Returns the connection, which rolls back what a failed commit left open,
// with foreign keys on again.
void Tx::end() {
  done_ = true;
  bool reusable = true;
  if (foreignKeysOff_) {
    // The switch is ignored inside a transaction: end what a failed commit
    // left open first. After a commit this fails (no transaction), harmlessly.
    (void)connScript(*conn_, nullptr, "ROLLBACK");
    reusable = foreignKeysBackOn(*conn_);
  }
  pool_->release(std::move(conn_), reusable);
}

void Tx::Rollback() {
  if (done_) return;
  // Fails harmlessly when SQLite already rolled back (an interrupted write);
  // a transaction that is still open is the pool's to deal with on release.
  (void)connScript(*conn_, nullptr, "ROLLBACK");
  end();
}

Status WithTx(const Context& ctx, Pool& pool, const std::function<Status(Tx&)>& fn) {
  Result<std::unique_ptr<Tx>> tx = pool.Begin(ctx);
  if (!tx) return Fail(Wrap("begin tx", tx.error()));
  if (Status s = fn(**tx); !s) {
    (*tx)->Rollback();
    return s;
  }
  return (*tx)->Commit();
}

// ---- NewDB

namespace {
Status makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const std::filesystem::path& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("mkdir {}: {}", cur.string(), std::strerror(errno)));
    }
  }
  if (!std::filesystem::is_directory(dir)) {
    return Fail(Errorf("mkdir {}: not a directory", dir.string()));
  }
  return Ok();
}
}  // namespace

Result<std::shared_ptr<Pool>> NewDB(const std::filesystem::path& path) {
  if (std::filesystem::path dir = path.parent_path(); !dir.empty()) {
    if (Status s = makeDirs(dir); !s) return Fail(Wrap("create db dir", s.error()));
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Wrap("resolve db path", Error(ec.message())));
  Result<std::shared_ptr<Pool>> pool = Pool::Open(abs);
  if (!pool) return Fail(Wrap("open db", pool.error()));
  Context ctx;
  std::string mode;
  Status s = (*pool)->QueryRow(ctx, "PRAGMA journal_mode=WAL", {}, [&](const Row& r) {
    mode = r.Text(0);
    return Ok();
  });
  if (s && mode != "wal") s = Fail(Errorf("journal mode is {}", Quote(mode)));
  if (!s) return Fail(Wrap("PRAGMA journal_mode=WAL", s.error()));
  if (Result<ExecResult> p = (*pool)->Exec(ctx, "SELECT 1"); !p) {
    return Fail(Wrap("db ping", p.error()));
  }
  return pool;
}

}  // namespace nvr::storage
