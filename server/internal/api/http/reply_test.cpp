/*
 * Checks the reply helpers, the values kept on a request and the health handler, with an in-memory
 * recorder as the client and an in-memory log. The table tests build a new fixture for each case,
 * run one helper, then compare what the client reads with what the log holds. Both sides matter: a
 * server error has to be absent from the reply and complete in the log. No router or server runs,
 * so path values, body limits and the client's leaving are set by hand before the helper is
 * called.
 */
#include "server/internal/api/http/reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/api/http/health.h"
#include "server/internal/api/http/request_context.h"
#include "server/internal/storage/results.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_testing.h"

namespace nvr::api {

struct sample {
  std::string Name;
  int Count = 0;
};
// The order of these calls is the key order that the expected bodies spell out.
void to_json(models::Json& j, const sample& v) {
  models::detail::Writer{j}("name", v.Name)("count", v.Count);
}
// decodeJSON reaches this through get_to, which finds it by argument-dependent lookup, so it has
// to stay in the namespace of `sample`.
void from_json(const models::Json& j, sample& v) {
  models::detail::Reader{j}("name", v.Name)("count", v.Count);
}

namespace {

using testing::LoggerTo;
using testing::MakeRequest;
using testing::MemoryLog;

constexpr const char* kPlain = "text/plain; charset=utf-8";

// `sink` must be declared before `b`: members are initialised in order of declaration, and the
// logger of `b` is built from it.
struct Fixture {
  std::shared_ptr<MemoryLog> sink = std::make_shared<MemoryLog>();
  base b{LoggerTo(sink)};
  http::ResponseRecorder w;
};

TEST(ReplyTest, StatusBodyAndContentType) {
  struct Case {
    const char* name;
    std::function<void(base&, http::ResponseWriter&, http::Request&)> run;
    int status;
    std::string contentType;
    std::string body;
    std::string logMsg;  // "" when nothing is logged
    std::string logLevel;
    std::string logErr;
    // Decides between the two cancelled replies. The same error, raised the same way, gives 499
    // when this is true and 503 when it is false.
    bool clientLeft = false;  // the client closed its connection
  };
  // Held by reference in several of the cases, so it has to live as long as the table. Its text
  // may appear in the expected log errors but not in a body.
  const Error dbErr("database is locked");
  const std::vector<Case> cases = {
      {"record, html-safe",
       [](base& b, auto& w, auto&) {
         // The angle brackets and the ampersand come out as unicode escapes, while the quotes of
         // the JSON itself stay as they are.
         b.json(w, sample{"<b>&", 2});
       },
       200, "application/json", "{\"name\":\"\\u003cb\\u003e\\u0026\",\"count\":2}\n"},
      {"created",
       [](base& b, auto& w, auto&) {
         // A zero count is written out, not left out.
         b.json(w, sample{"x", 0}, 201);
       },
       201, "application/json", "{\"name\":\"x\",\"count\":0}\n"},
      {"empty list is an array", [](base& b, auto& w, auto&) { b.json(w, std::vector<sample>{}); },
       200, "application/json", "[]\n"},
      {"absent list is null",
       [](base& b, auto& w, auto&) { b.json(w, std::optional<std::vector<sample>>{}); }, 200,
       "application/json", "null\n"},
      {"client error", [](base& b, auto& w, auto&) { b.error(w, "camera not found", 404); }, 404,
       kPlain, "camera not found\n", "api client error", "DEBUG", "camera not found"},
      {"server error hides the cause", [&](base& b, auto& w, auto&) { b.error(w, dbErr, 503); },
       503, kPlain, "internal error\n", "api error", "ERROR", "database is locked"},
      {"internal error names the step",
       [&](base& b, auto& w, auto&) { b.internalError(w, "list audit log", dbErr); }, 500, kPlain,
       "internal error\n", "api error", "ERROR", "list audit log: database is locked"},
      {"error drops a Content-Length set before",
       [](base& b, auto& w, auto&) {
         // Stands for a length set for a body that was then not sent. The error text "bad" and its
         // line feed are 4 bytes, so keeping 99 would make the client wait for more.
         w.Header().Set("Content-Length", "99");
         b.error(w, "bad", 400);
       },
       400, kPlain, "bad\n", "api client error", "DEBUG", "bad"},
      {"store not found",
       [](base& b, auto& w, auto&) {
         // The not-found error is wrapped, so it has to be recognised through the prefix. The log
         // shows "user not found", not the wrapped text.
         b.storeError(w, Wrap("get user", storage::ErrNotFound), 404, "user not found", "get user");
       },
       404, kPlain, "user not found\n", "api client error", "DEBUG", "user not found"},
      {"store failure",
       [&](base& b, auto& w, auto&) {
         // The 400 is meant for a missing group only; another error ignores it and gives 500.
         b.storeError(w, dbErr, 400, "group not found", "get group");
       },
       500, kPlain, "internal error\n", "api error", "ERROR", "get group: database is locked"},
      {"too many requests", [](base& b, auto& w, auto& r) { b.tooManyRequests(w, r); }, 429, kPlain,
       "too many requests\n", "rate limited", "WARN", ""},
      {"a request cancelled by its client's leaving",
       [](base& b, auto& w, auto&) {
         // The cancellation sits under two prefixes, "list cameras" and "query", and must still be
         // found. internalError passes 500, yet the client's status is 499.
         b.internalError(w, "list cameras", Wrap("query", ErrCanceled));
       },
       kClientClosedRequest, kPlain, "client closed request\n", "api client error", "DEBUG",
       "list cameras: query: context canceled", true},
      {"a request cancelled while its client waits is the node stopping",
       [](base& b, auto& w, auto&) {
         b.internalError(w, "list cameras", Wrap("query", ErrCanceled));
       },
       kShuttingDown, kPlain, "node is shutting down\n", "api request cut short", "DEBUG",
       "list cameras: query: context canceled"},
      {"a passed deadline is ours",
       [](base& b, auto& w, auto&) { b.storeError(w, ErrDeadlineExceeded, 404, "x", "get user"); },
       500, kPlain, "internal error\n", "api error", "ERROR",
       "get user: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Cancelling this context plays the client closing its connection. It is tied to the recorder
    // before the helper runs, because the helper asks the writer whether the client is gone.
    Context client;
    if (c.clientLeft) client.Cancel();
    f.w.FollowClient(client);
    http::Request r =
        MakeRequest({.target = "/client-api/auth/login", .remoteAddr = "10.0.0.7:4000"});
    c.run(f.b, f.w, r);
    EXPECT_EQ(f.w.StatusCode(), c.status);
    EXPECT_EQ(f.w.SentHeader().Get("Content-Type"), c.contentType);
    EXPECT_EQ(f.w.BodyText(), c.body);
    // Plain text marks the error replies. They must forbid content sniffing and carry no length
    // left over from an earlier header.
    if (c.contentType == kPlain) {
      EXPECT_EQ(f.w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(f.w.SentHeader().Has("Content-Length"));
    }
    auto records = f.sink->Records();
    // A successful reply logs nothing, and there is then no first record for the checks below to
    // read.
    if (c.logMsg.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // ASSERT, not EXPECT, because the lines below index the first record. A failure here ends the
    // whole test, including the cases still to come.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"], c.logMsg);
    EXPECT_EQ(records[0]["level"], c.logLevel);
    if (c.logMsg == "rate limited") {
      EXPECT_EQ(records[0]["ip"], "10.0.0.7");
      EXPECT_EQ(records[0]["path"], "/client-api/auth/login");
    } else {
      EXPECT_EQ(records[0]["err"], c.logErr);
      // The logged code is the status that was sent, so for the cancelled requests it is 499 or
      // 503 and not the 500 that internalError passed.
      EXPECT_EQ(records[0]["code"], c.status);
    }
  }
}

TEST(ReplyTest, AFailedUpgradeIsTheClientsOnceItAnswered) {
  struct Case {
    std::string_view name;
    bool answered;  // the upgrade wrote its 400, or took the connection
    std::string_view level;
  };
  for (const Case& c : {Case{"answered", true, "DEBUG"}, Case{"not answered", false, "ERROR"}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Any reply makes Wrote() true, and that is all upgradeFailed looks at to choose the level.
    if (c.answered) http::WriteError(f.w, "Bad Request", 400);
    f.b.upgradeFailed(f.w, "ws: upgrade", Error("websocket: no upgrade"));
    auto records = f.sink->WithMsg("ws: upgrade");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], c.level);
    EXPECT_EQ(records[0]["err"], "websocket: no upgrade");
  }
}

TEST(ReplyTest, PathUUID) {
  const std::string canonical = "0f8e3a52-7c1d-4b6e-9a01-23456789abcd";
  struct Case {
    std::string value;
    std::optional<std::string> want;  // nullopt: refused
  };
  // Each accepted spelling comes back in the lower-case form with hyphens. Of the refused ones,
  // the first is a character short, the second has the right 36 characters but ends in "g", which
  // is no hex digit, and the last is empty.
  const std::vector<Case> cases = {
      {canonical, canonical},
      {"0F8E3A52-7C1D-4B6E-9A01-23456789ABCD", canonical},
      {"urn:uuid:" + canonical, canonical},
      {"URN:UUID:" + canonical, canonical},
      {"{" + canonical + "}", canonical},
      {"0f8e3a527c1d4b6e9a0123456789abcd", canonical},
      {canonical.substr(0, 35), std::nullopt},
      {"0f8e3a52-7c1d-4b6e-9a01-23456789abcg", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Fixture f;
    http::Request r = MakeRequest({});
    r.SetPathValue("nodeId", c.value);
    std::optional<models::UUID> got = f.b.pathUUID(f.w, r, "nodeId");
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->String(), *c.want);
      // On success the helper leaves the reply to the caller.
      EXPECT_FALSE(f.w.Wrote());
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(f.w.StatusCode(), 400);
      EXPECT_EQ(f.w.BodyText(), "invalid nodeId\n");
    }
  }
}

TEST(ReplyTest, DecodeJSON) {
  struct Case {
    const char* name;
    std::string body;
    uint64_t limit;              // 0: no limit
    std::optional<sample> want;  // nullopt: refused with the error below
    int status = 400;
    std::string error = "invalid request body";
  };
  // Reading stops after the first JSON value, so a second value or loose bytes behind it are no
  // error. A null leaves the field at its default. The array and the count "three" are well-formed
  // JSON but do not fit `sample`, and they get the same fixed text as malformed input.
  const std::vector<Case> cases = {
      {"empty object", "{}", 0, sample{}},
      {"exact keys", R"({"name":"a","count":3})", 0, sample{"a", 3}},
      {"key in another case", R"({"Name":"a","COUNT":3})", 0, sample{"a", 3}},
      {"unknown key ignored", R"({"name":"a","colour":"red"})", 0, sample{"a", 0}},
      {"null is absent", R"({"name":null})", 0, sample{}},
      {"first value only", R"({"name":"a"} {"name":"b"})", 0, sample{"a", 0}},
      {"trailing bytes ignored", R"({"name":"a"}garbage)", 0, sample{"a", 0}},
      {"malformed", R"({"name":)", 0, std::nullopt},
      {"wrong type", R"({"count":"three"})", 0, std::nullopt},
      {"not an object", R"([1,2])", 0, std::nullopt},
      {"empty body", "", 0, std::nullopt},
      {"over the limit", R"({"name":"abcdefgh"})", 8, std::nullopt, 413, "request body too large"},
      {"at the limit", R"({"name":"ab"})", 13, sample{"ab", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    http::Request r = MakeRequest({.method = "POST", .body = c.body});
    // Has to come before decodeJSON, as it swaps the body reader. The limit is inclusive: the 13
    // bytes of the last case pass a limit of 13, while the 19 bytes of the case before it exceed 8
    // and give 413.
    if (c.limit > 0) limitBody(r, c.limit);
    sample got;
    bool ok = f.b.decodeJSON(f.w, r, got);
    EXPECT_EQ(ok, c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got.Name, c.want->Name);
      EXPECT_EQ(got.Count, c.want->Count);
      // A decoded body leaves the response unwritten, so the handler can still choose its status.
      EXPECT_FALSE(f.w.Wrote());
    } else {
      EXPECT_EQ(f.w.StatusCode(), c.status);
      EXPECT_EQ(f.w.SentHeader().Get("Content-Type"), kPlain);
      EXPECT_EQ(f.w.BodyText(), c.error + "\n");
    }
  }
}

TEST(ReplyTest, ParseUUIDs) {
  // No texts is a success with an empty list, not a failure.
  Result<std::vector<models::UUID>> none = parseUUIDs({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The first text is valid, so the message must name the second one, followed by the reason
  // parseUUID gave.
  Result<std::vector<models::UUID>> bad =
      parseUUIDs({"0f8e3a52-7c1d-4b6e-9a01-23456789abcd", "nope"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid UUID \"nope\": invalid UUID length: 4");

  // The wrapped form shows that a step's prefix does not hide the database's text.
  EXPECT_TRUE(isUniqueViolation(Wrap("create user", Error("UNIQUE constraint failed: x.login"))));
  EXPECT_FALSE(isUniqueViolation(Error("database is locked")));
}

TEST(RequestContextTest, ValuesAndTheirAbsence) {
  http::Request r = MakeRequest({});
  // Nothing has been set yet: the getters give empty values instead of failing.
  EXPECT_EQ(requestID(r), "");
  EXPECT_EQ(clientUserID(r), "");
  EXPECT_TRUE(clientPermissions(r).empty());
  EXPECT_TRUE(clientCameraGroupIDs(r).empty());

  setRequestID(r, "abc");
  models::UUID cg = models::UUID::New();
  setClientIdentity(r, {.UserID = "u1",
                        .Login = "alice",
                        .GroupID = "g1",
                        .Permissions = {"live_view"},
                        .CameraGroupIDs = {cg}});
  // A copy with another context shares the values.
  http::Request inner = r.WithCtx(r.Ctx().WithCancel());
  EXPECT_EQ(requestID(inner), "abc");
  EXPECT_EQ(clientUserID(inner), "u1");
  EXPECT_EQ(clientLogin(inner), "alice");
  EXPECT_EQ(clientGroupID(inner), "g1");
  EXPECT_EQ(clientPermissions(inner), std::vector<models::Permission>{"live_view"});
  EXPECT_EQ(clientCameraGroupIDs(inner), std::vector<models::UUID>{cg});
}

TEST(HealthTest, IdentityInByteOrderReadAtEachRequest) {
  clusterService cluster("cluster-a", "s3cret");
  healthHandlers h;
  h.nodeID = *models::UUID::Parse("0f8e3a52-7c1d-4b6e-9a01-23456789abcd");
  // The handler keeps a pointer, so `cluster` is declared first and outlives it.
  h.cluster = &cluster;

  http::ResponseRecorder first;
  http::Request r = MakeRequest({.target = "/health"});
  h.health(first, r);
  EXPECT_EQ(first.StatusCode(), 200);
  EXPECT_EQ(first.SentHeader().Get("Content-Type"), "application/json");
  // Compared as raw text, which fixes the key order and the closing line feed as well as the
  // values.
  EXPECT_EQ(first.BodyText(),
            "{\"app\":\"nvr\",\"cluster_id\":\"cluster-a\","
            "\"node_id\":\"0f8e3a52-7c1d-4b6e-9a01-23456789abcd\",\"status\":\"ok\"}\n");

  // The handler is not touched between the requests, so "cluster-b" in the second reply proves
  // that it keeps no copy of the id.
  cluster.replace("cluster-b", "other");
  http::ResponseRecorder second;
  h.health(second, r);
  EXPECT_EQ(nlohmann::json::parse(second.BodyText())["cluster_id"], "cluster-b");
  EXPECT_EQ(cluster.Secret(), "other");
}

}  // namespace
}  // namespace nvr::api
