/*
 * Checks the connection pool against real SQLite files in temporary directories, covering file
 * modes, value binding, transactions, lock waits, queueing and close. Most tests get a pool and an
 * empty table from one helper and read results back through a row count. Lock tests open a second
 * pool on the same file, while queue tests shrink the pool and hold its connections, so that the
 * wait under test is known to be for the lock or for a connection. Blocking calls run on their own
 * threads, and short sleeps let them reach the wait before it is cancelled, released or closed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "server/internal/storage/db.h"
#include "server/internal/storage/storage_testing.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Pool::Open leaves a pool without the table, so the helper creates it as well. Its checks are
// non-fatal because a fatal assertion cannot be used in a function that returns a value; after a
// failed open the caller gets null.
std::shared_ptr<Pool> openPool(const TempDir& dir, int size = Pool::kMaxConns) {
  Result<std::shared_ptr<Pool>> p = Pool::Open(dir.Path() / "t.db", size);
  EXPECT_TRUE(p) << p.error();
  if (!p) return nullptr;
  // WAL mode is stored in the database file, so a second pool opened later on t.db works in it
  // too.
  EXPECT_TRUE((*p)->Exec(Context(), "PRAGMA journal_mode=WAL"));
  EXPECT_TRUE((*p)->Exec(Context(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  return *p;
}

// Reads through the pool and therefore needs a free connection of its own; it sees committed rows
// only, not those of a transaction still open on another connection.
int64_t count(Pool& p, std::string_view sql = "SELECT count(*) FROM t") {
  // A query that fails leaves -1, which cannot be mistaken for an empty table.
  int64_t n = -1;
  EXPECT_TRUE(p.QueryRow(Context(), sql, {}, [&](const Row& r) {
    n = r.Int64(0);
    return Ok();
  }));
  return n;
}

TEST(DB, NewDBCreatesPrivateFilesAndSetsConnectionOptions) {
  TempDir dir;
  mode_t old = ::umask(0);  // the modes must not depend on the umask
  // Two directory levels are missing, so both must be created, and both modes are checked below.
  // The umask belongs to the whole process and is put back before the first assertion that could
  // leave the test.
  Result<std::shared_ptr<Pool>> pool = NewDB(dir.Path() / "data" / "nested" / "nvr.db");
  ::umask(old);
  ASSERT_TRUE(pool) << pool.error();
  Pool& p = **pool;
  EXPECT_TRUE(p.Path().is_absolute());
  // The write makes sure the -wal and -shm files exist before their modes are read.
  ASSERT_TRUE(p.Exec(Context(), "CREATE TABLE x (a)"));
  EXPECT_EQ(testsupport::FileMode(dir.Path() / "data"), "700");
  EXPECT_EQ(testsupport::FileMode(dir.Path() / "data" / "nested"), "700");
  for (const char* f : {"nvr.db", "nvr.db-wal", "nvr.db-shm"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(testsupport::FileMode(dir.Path() / "data" / "nested" / f), "600");
  }
  struct Case {
    std::string pragma, want;
  };
  // The values compare as text because Text converts integers. A busy_timeout of 0 means SQLite's
  // built-in timeout is not in use, so the lock waits tested further down do not come from it. A
  // synchronous value of 1 is NORMAL.
  for (const Case& c : {Case{"PRAGMA journal_mode", "wal"}, Case{"PRAGMA foreign_keys", "1"},
                        Case{"PRAGMA synchronous", "1"}, Case{"PRAGMA wal_autocheckpoint", "4000"},
                        Case{"PRAGMA busy_timeout", "0"}}) {
    SCOPED_TRACE(c.pragma);
    std::string got;
    ASSERT_TRUE(p.QueryRow(Context(), c.pragma, {}, [&](const Row& r) {
      got = r.Text(0);
      return Ok();
    }));
    EXPECT_EQ(got, c.want);
  }
}

TEST(DB, NewDBRefusesAFileAsDirectory) {
  TempDir dir;
  // Leaves a regular file named "plain" behind; the pool itself is a temporary and is dropped at
  // the end of the statement.
  ASSERT_TRUE(Pool::Open(dir.Path() / "plain"));
  Result<std::shared_ptr<Pool>> p = NewDB(dir.Path() / "plain" / "nvr.db");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("create db dir: ")) << p.error();
}

TEST(DB, ArgumentsAndColumns) {
  TempDir dir;
  auto p = openPool(dir);
  // Columns without a declared type have no affinity, so each value is stored with the type it was
  // bound as.
  ASSERT_TRUE(p->Exec(Context(), "CREATE TABLE v (i, d, s, b, n)"));
  std::optional<std::string> absent;
  // The explicit length keeps the zero byte and the "b" after it; built from the literal alone,
  // the string would end after "a".
  std::string bytes("a\0b", 3);
  ASSERT_TRUE(p->Exec(Context(), "INSERT INTO v VALUES (?, ?, ?, ?, ?)",
                      {true, 2.5, "tëxt", Blob{bytes}, absent}));
  ASSERT_TRUE(
      p->QueryRow(Context(), "SELECT i, d, s, b, n, typeof(b) FROM v", {}, [&](const Row& r) {
        EXPECT_EQ(r.Int64(0), 1);
        EXPECT_EQ(r.Double(1), 2.5);
        EXPECT_EQ(r.Text(2), "tëxt");
        EXPECT_EQ(r.Bytes(3), bytes);
        EXPECT_TRUE(r.IsNull(4));
        EXPECT_EQ(r.NullableText(4), std::nullopt);
        EXPECT_EQ(r.Text(5), "blob");
        return Ok();
      }));
  Result<ExecResult> bad = p->Exec(Context(), "INSERT INTO v VALUES (?, ?)", {1});
  EXPECT_FALSE(bad);
  Status none =
      p->QueryRow(Context(), "SELECT * FROM v WHERE i = 7", {}, [](const Row&) { return Ok(); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
}

TEST(DB, QueriesNestedInARowCallback) {
  TempDir dir;
  auto p = openPool(dir);
  ASSERT_TRUE(p->Exec(Context(), "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  Result<std::unique_ptr<Tx>> tx = p->Begin(Context());
  ASSERT_TRUE(tx);
  constexpr std::string_view kAll = "SELECT id FROM t ORDER BY id";
  std::vector<int64_t> outer;
  int inner = 0;
  // Both queries run on the transaction's single connection with identical text. If they shared
  // one prepared statement, the inner run would reset the outer one and its rows would repeat or
  // stop early. Three outer rows times three inner rows give the 9 expected below.
  Status s = (*tx)->Query(Context(), kAll, {}, [&](const Row& r) -> Status {
    outer.push_back(r.Int64(0));
    // The same statement text while the outer one is still stepping.
    return (*tx)->Query(Context(), kAll, {}, [&](const Row&) {
      ++inner;
      return Ok();
    });
  });
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(outer, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(inner, 9);
  ASSERT_TRUE((*tx)->Commit());
}

TEST(DB, ConstraintErrorsKeepTheDatabaseMessageAndCode) {
  TempDir dir;
  auto p = openPool(dir);
  ASSERT_TRUE(p->Exec(Context(), "INSERT INTO t VALUES (1, 'a')"));
  Result<ExecResult> dup = p->Exec(Context(), "INSERT INTO t VALUES (1, 'b')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("UNIQUE constraint failed"), std::string::npos)
      << dup.error();
  ASSERT_NE(dup.error().Payload<SQLiteCode>(), nullptr);
  // SQLite words a duplicate primary key as a UNIQUE failure, so only the extended code tells it
  // apart from a duplicate in another unique column.
  EXPECT_EQ(dup.error().Payload<SQLiteCode>()->extended, SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(DB, WithTxCommitsOrRollsBack) {
  TempDir dir;
  auto p = openPool(dir);
  // Both inserts succeed before the callback fails, so a count of 0 afterwards can only come from
  // the rollback.
  Status failed = WithTx(Context(), *p, [&](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Exec(Context(), "INSERT INTO t VALUES (1, 'a')"));
    EXPECT_TRUE(tx.Exec(Context(), "INSERT INTO t VALUES (2, 'b')"));
    return Fail("step three");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "step three");
  EXPECT_EQ(count(*p), 0);
  ASSERT_TRUE(WithTx(Context(), *p, [&](Tx& tx) -> Status {
    // Exec returns a Result while the callback returns a Status, so the error has to be wrapped
    // again to be passed on.
    if (auto r = tx.Exec(Context(), "INSERT INTO t VALUES (1, 'a')"); !r) return Fail(r.error());
    return Ok();
  }));
  EXPECT_EQ(count(*p), 1);
}

// Writers on every connection of the pool queue on the write lock; none gets
// "database is locked" while the others commit within the busy timeout.
TEST(DB, ConcurrentWritersWaitForTheWriteLock) {
  TempDir dir;
  auto p = openPool(dir);
  // A second pool on the same file behaves like another process.
  Result<std::shared_ptr<Pool>> other = Pool::Open(dir.Path() / "t.db");
  ASSERT_TRUE(other);
  // Three threads use each pool, fewer than its four connections, so they wait for the write lock
  // and not for a connection. The final count must be 6 * 40 = 240.
  constexpr int kThreads = 6, kTx = 40;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    Pool& target = i % 2 == 0 ? *p : **other;
    threads.emplace_back([&, i] {
      for (int j = 0; j < kTx; ++j) {
        Status s = WithTx(Context(), target, [&](Tx& tx) -> Status {
          // Read, then write: safe only because the lock was taken at BEGIN.
          int64_t n = 0;
          if (Status q = tx.QueryRow(Context(), "SELECT count(*) FROM t", {},
                                     [&](const Row& r) {
                                       n = r.Int64(0);
                                       return Ok();
                                     });
              !q) {
            return q;
          }
          // The new id depends on the count just read. If two transactions both read 5, both would
          // insert id 6 and the second would fail on the primary key.
          auto r =
              tx.Exec(Context(), "INSERT INTO t (id, v) VALUES (?, ?)", {n + 1, std::to_string(i)});
          if (!r) return Fail(r.error());
          return Ok();
        });
        if (!s) {
          // A fatal assertion would only leave the lambda it stands in, so failures are recorded
          // and the loop goes on.
          ADD_FAILURE() << s.error();
          ++failures;
        }
        // A single statement outside a transaction has to wait for the write lock as well. Row 1
        // exists by now, because this thread's own transaction has ended and ids start at 1.
        auto r = target.Exec(Context(), "UPDATE t SET v = v || 'x' WHERE id = 1");
        if (!r) {
          ADD_FAILURE() << r.error();
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count(*p), kThreads * kTx);
}

TEST(DB, DeadlineEndsABusyWait) {
  TempDir dir;
  auto p = openPool(dir);
  Result<std::shared_ptr<Pool>> other = Pool::Open(dir.Path() / "t.db");
  ASSERT_TRUE(other);
  Result<std::unique_ptr<Tx>> holder = p->Begin(Context());
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Exec(Context(), "INSERT INTO t VALUES (1, 'held')"));

  // 100 ms is far below the 5-second busy timeout, so the wait must end through the context and
  // not as a busy error.
  Context timed = Context().WithTimeout(100ms);
  Result<std::unique_ptr<Tx>> tx = (*other)->Begin(timed);
  ASSERT_FALSE(tx);
  EXPECT_TRUE(Is(tx.error(), ErrDeadlineExceeded)) << tx.error();
  EXPECT_EQ(tx.error().Message(), "context deadline exceeded");

  Context timed2 = Context().WithTimeout(100ms);
  // Begin returns the context's error bare, as checked above, while WithTx puts "begin tx: " in
  // front of it.
  Status s = WithTx(timed2, **other, [](Tx&) { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "begin tx: context deadline exceeded");

  Context cancelled = Context().WithCancel();
  // Time for the insert to start waiting for the lock: a cancel before it would
  // fail it at once, which passes without the wait under test.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancelled.Cancel();
  });
  Result<ExecResult> w = (*other)->Exec(cancelled, "INSERT INTO t VALUES (2, 'x')");
  canceller.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrCanceled)) << w.error();

  ASSERT_TRUE((*holder)->Commit());
  // Succeeds only if the cancelled insert left no row 2 behind; otherwise the primary key would
  // refuse it.
  EXPECT_TRUE((*other)->Exec(Context(), "INSERT INTO t VALUES (2, 'x')"));
}

TEST(DB, CancellationInterruptsALongQuery) {
  TempDir dir;
  auto p = openPool(dir);
  // The recursion below has no end and count(*) yields no row before it finishes, so the deadline
  // has to interrupt the statement while it is running.
  Context ctx = Context().WithTimeout(100ms);
  Status s = p->Query(ctx,
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                      "SELECT count(*) FROM c",
                      {}, [](const Row&) { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << s.error();
  // The connection is usable again afterwards.
  EXPECT_EQ(count(*p), 0);

  // A context cancelled beforehand must stop the insert from taking effect, which the count of 0
  // confirms.
  Context done = Context().WithCancel();
  done.Cancel();
  Result<ExecResult> r = p->Exec(done, "INSERT INTO t VALUES (1, 'a')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(count(*p), 0);
}

TEST(DB, WaitingForAFreeConnectionHonoursTheContext) {
  TempDir dir;
  // With a single connection leased by the transaction, the query below waits inside the pool and
  // not on a database lock.
  auto p = openPool(dir, 1);
  Result<std::unique_ptr<Tx>> holder = p->Begin(Context());
  ASSERT_TRUE(holder);
  Context ctx = Context().WithCancel();
  // Both sleeps give the query time to start waiting for the connection, the
  // case under test; without them each case would pass without waiting.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  Status s = p->Query(ctx, "SELECT 1", {}, [](const Row&) { return Ok(); });
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled));

  // A waiter gets the connection once it is returned.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    (*holder)->Rollback();
  });
  // Nothing cancels this context, so the wait ends through the rollback on the other thread.
  EXPECT_TRUE(p->Query(Context(), "SELECT 1", {}, [](const Row&) { return Ok(); }));
  releaser.join();
}

// Callers queued for a connection: each returned connection serves one of
// them, so every caller is served in turn (none is left asleep), a caller that
// gives up leaves the queue without taking a connection from the others, and a
// close ends every wait.
TEST(DB, QueuedCallersAreServedOneConnectionEach) {
  TempDir dir;
  auto p = openPool(dir, 2);
  // Both connections leased by queries whose row callbacks wait to be let go.
  struct holders {
    std::promise<void> go;
    std::vector<std::future<Status>> queries;
    // Works once per object, since a promise can be set once and each future read once; every
    // round therefore builds a new one. It must run before the object is destroyed, because a
    // future from std::async blocks in its destructor until its task ends, and these tasks wait
    // for the promise.
    void release() {
      go.set_value();
      for (auto& q : queries) EXPECT_TRUE(q.get());
    }
  };
  auto holdAll = [&] {
    auto h = std::make_unique<holders>();
    // Both row callbacks wait on the same signal, which a plain future does not allow, so each
    // task gets a copy of a shared one.
    std::shared_future<void> go = h->go.get_future().share();
    auto in = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
      h->queries.push_back(std::async(std::launch::async, [&p, go, in] {
        return p->Query(Context(), "SELECT 1", {}, [&](const Row&) {
          ++*in;
          go.wait();
          return Ok();
        });
      }));
    }
    auto until = std::chrono::steady_clock::now() + 20s;
    // Returns once both callbacks are running, which proves that both connections are leased
    // before anyone queues. The time limit turns a hang into a failed check.
    while (in->load() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(in->load(), 2);
    return h;
  };
  auto insert = [&](Context ctx) {
    // The async policy starts a thread at once; a deferred task would not queue until its result
    // was asked for.
    return std::async(std::launch::async, [&p, ctx] {
      return p->Exec(ctx, "INSERT INTO t (v) VALUES ('w')").has_value() ? std::string("ok")
                                                                        : std::string("failed");
    });
  };

  std::unique_ptr<holders> held = holdAll();
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(insert(Context()));
  // Started between two groups of four, so that it is likely to leave from the middle of the
  // queue, with callers both before and after it.
  Context quitter = Context().WithCancel();
  auto gaveUp = std::async(std::launch::async, [&] {
    return p->Query(quitter, "SELECT 1", {}, [](const Row&) { return Ok(); });
  });
  for (int i = 0; i < 4; ++i) callers.push_back(insert(Context()));
  std::this_thread::sleep_for(50ms);  // time for the callers to queue: the case under test
  quitter.Cancel();
  // Both connections are still held here, so only the cancellation can have ended this wait.
  ASSERT_EQ(gaveUp.wait_for(20s), std::future_status::ready);
  Status quit = gaveUp.get();
  ASSERT_FALSE(quit);
  EXPECT_TRUE(Is(quit.error(), ErrCanceled));
  // Two connections now serve eight inserts, so each one has to be handed on as soon as its caller
  // is done. A lost wake-up would show as a timeout below.
  held->release();
  for (auto& c : callers) {
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready) << "a caller was never served";
    EXPECT_EQ(c.get(), "ok");
  }
  EXPECT_EQ(count(*p), 8);

  held = holdAll();
  callers.clear();
  for (int i = 0; i < 3; ++i) callers.push_back(insert(Context()));
  std::this_thread::sleep_for(50ms);
  // Close waits for leased connections, and both stay leased until the release further down, so it
  // needs its own thread. The callers must fail before that release, which shows that the close
  // itself wakes them and not a returned connection.
  std::thread closer([&] { p->Close(); });
  for (auto& c : callers) {
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready) << "a wait outlived the close";
    EXPECT_EQ(c.get(), "failed");
  }
  // The two running queries must still end without an error, although the pool has been closed in
  // the meantime.
  held->release();
  closer.join();
}

// With SQLite out of memory, the commit, the rollback and switching foreign keys
// back on all fail: that connection (keys off, transaction open) is dropped,
// and the next lease gets a fresh one.
TEST(DB, ConnectionWhoseForeignKeysStayOffIsDropped) {
  TempDir dir;
  // With one connection, the next lease gets either the very connection that failed or its
  // replacement, so the checks at the end can tell which.
  auto p = openPool(dir, 1);
  struct heapLimitLifted {
    // The limit covers the whole process, so it is lifted even when an assertion leaves the scope
    // early; 0 switches it off.
    ~heapLimitLifted() { sqlite3_hard_heap_limit64(0); }
  };
  {
    // Declared before the transaction and so destroyed after it: whatever clean-up the
    // transaction's destructor does still runs without memory.
    heapLimitLifted lift;
    Result<std::unique_ptr<Tx>> tx = p->BeginWithoutForeignKeys(Context());
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO t VALUES (1, 'a')"));
    // Fails itself, once the limit is set.
    (void)(*tx)->ExecScript(Context(), "PRAGMA hard_heap_limit=1");
    EXPECT_FALSE((*tx)->Commit());
  }
  std::string foreignKeys;
  // The failed connection would answer 0 here. The count of 0 shows that its insert was lost, and
  // the Begin below would fail on a connection with a transaction still open.
  ASSERT_TRUE(p->QueryRow(Context(), "PRAGMA foreign_keys", {}, [&](const Row& r) {
    foreignKeys = r.Text(0);
    return Ok();
  }));
  EXPECT_EQ(foreignKeys, "1");
  EXPECT_EQ(count(*p), 0);
  Result<std::unique_ptr<Tx>> next = p->Begin(Context());
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE((*next)->Commit());
}

TEST(DB, UseAfterCloseFailsCleanly) {
  TempDir dir;
  auto p = openPool(dir);
  Result<std::unique_ptr<Tx>> open = p->Begin(Context());
  ASSERT_TRUE(open);
  // Close blocks until the open transaction ends, so calling it on this thread would delay the
  // commit it waits for.
  std::thread closer([&] { p->Close(); });
  std::this_thread::sleep_for(20ms);  // time for Close to start waiting: the case under test
  // The open transaction still works until it ends; Close waits for it.
  EXPECT_TRUE((*open)->Exec(Context(), "INSERT INTO t VALUES (1, 'a')"));
  EXPECT_TRUE((*open)->Commit());
  closer.join();

  Status q = p->Query(Context(), "SELECT 1", {}, [](const Row&) { return Ok(); });
  ASSERT_FALSE(q);
  EXPECT_TRUE(Is(q.error(), ErrDBClosed));
  EXPECT_EQ(q.error().Message(), "sql: database is closed");
  EXPECT_FALSE(p->Exec(Context(), "SELECT 1"));
  EXPECT_FALSE(p->Begin(Context()));
  Status tx = WithTx(Context(), *p, [](Tx&) { return Ok(); });
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().Message(), "begin tx: sql: database is closed");
  p->Close();  // twice is harmless
}

// Last-writer-wins compares instants: a whole-second text is earlier than a
// fractional one of the same second although it sorts after it as text. A
// stored text that does not parse loses to any incoming one that does.
TEST(DB, NvrTsComparesInstants) {
  TempDir dir;
  auto p = openPool(dir);
  ASSERT_TRUE(p->Exec(Context(), "CREATE TABLE r (id TEXT PRIMARY KEY, v TEXT, updated_at TEXT)"));
  struct Case {
    std::string name, stored, incoming;
    bool applied;
  };
  // The offset cases need real conversion: 03:00:06+03:00 is 00:00:06Z, one second newer than the
  // stored text, while 02:00:06+03:00 is 23:00:06Z of the day before. Equal instants count as
  // applied, so a tie goes to the incoming row.
  for (const Case& c : std::vector<Case>{
           {"older whole second", "2025-01-01T00:00:05.5Z", "2025-01-01T00:00:05Z", false},
           {"newer fraction", "2025-01-01T00:00:05Z", "2025-01-01T00:00:05.5Z", true},
           {"equal in two forms", "2025-01-01T00:00:05.5Z", "2025-01-01T00:00:05.500Z", true},
           {"equal", "2025-01-01T00:00:05Z", "2025-01-01T00:00:05Z", true},
           {"newer with offset", "2025-01-01T00:00:05Z", "2025-01-01T03:00:06+03:00", true},
           {"older with offset", "2025-01-01T00:00:05Z", "2025-01-01T02:00:06+03:00", false},
           {"stored does not parse", "yesterday", "2025-01-01T00:00:05Z", true},
           {"stored empty", "", "2025-01-01T00:00:05Z", true},
           {"incoming does not parse", "2025-01-01T00:00:05Z", "tomorrow", false},
           {"neither parses", "yesterday", "tomorrow", false},
       }) {
    SCOPED_TRACE(c.name);
    // Each case needs exactly one stored row "a", so that its second insert meets a conflict and
    // takes the update branch.
    ASSERT_TRUE(p->Exec(Context(), "DELETE FROM r"));
    ASSERT_TRUE(p->Exec(Context(), "INSERT INTO r VALUES ('a', 'old', ?)", {c.stored}));
    auto up = p->Exec(Context(),
                      "INSERT INTO r VALUES ('a', 'new', ?) ON CONFLICT(id) DO UPDATE SET "
                      "v = excluded.v, updated_at = excluded.updated_at "
                      "WHERE nvr_not_older(excluded.updated_at, r.updated_at)",
                      {c.incoming});
    ASSERT_TRUE(up) << up.error();
    // When the WHERE clause rejects the update, the statement still succeeds but changes no row,
    // so the count is what tells the outcomes apart.
    EXPECT_EQ(up->rowsAffected, c.applied ? 1 : 0);
  }
  // A space in place of the "T" does not parse and gives NULL, as does a NULL argument. One second
  // after the epoch gives 1000000000, so the result is in nanoseconds.
  ASSERT_TRUE(p->QueryRow(Context(),
                          "SELECT nvr_ts('2025-01-01 00:00:00Z') IS NULL, nvr_ts(NULL) IS NULL, "
                          "nvr_ts('1970-01-01T00:00:01Z')",
                          {}, [](const Row& r) {
                            EXPECT_EQ(r.Int64(0), 1);
                            EXPECT_EQ(r.Int64(1), 1);
                            EXPECT_EQ(r.Int64(2), 1000000000);
                            return Ok();
                          }));
}

}  // namespace
}  // namespace nvr::storage
