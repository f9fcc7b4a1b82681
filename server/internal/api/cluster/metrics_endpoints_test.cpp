/*
 * Drives the metrics handlers directly, without a server or router, against a fake collector and a
 * fake proxy. Each fake records what it was asked, so a test checks the reply and also whether the
 * request went to the local store, to a peer or to neither. The table covers routing, time
 * parsing, the window limit and failures; a separate test covers an empty history.
 */
#include "server/internal/api/cluster/metrics_endpoints.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "server/platform/http/recorder.h"
#include "test/support/api_testing.h"

namespace nvr::api {
namespace {

using namespace std::chrono_literals;
using testing::MakeRequest;

constexpr std::string_view kSelf = "0f8e3a52-7c1d-4b6e-9a01-23456789abcd";
constexpr std::string_view kPeer = "11111111-2222-4333-8444-555555555555";

struct FakeMetrics final : nodeMetricsSource {
  std::vector<nvr::json::Ordered> rows;
  bool fail = false;
  // Stays empty until History is called, which lets a test prove that the store was not touched.
  std::optional<std::pair<Time, Time>> asked;

  nvr::json::Ordered Current() override { return {{"timestamp", "2024-05-01T12:00:00Z"}}; }
  Result<std::vector<nvr::json::Ordered>> History(Time from, Time to) override {
    // Recorded before the failure, so the store failure case can still check its window.
    asked = {from, to};
    // The handler must answer this with "internal error", not with the store's own text.
    if (fail) return Fail("disk I/O error");
    return rows;
  }
};

struct FakeProxy final : nodeProxy {
  std::string path, node;
  void proxyRequestToNode(http::ResponseWriter& w, http::Request&, std::string_view p,
                          const models::UUID& id, const acceptedReply&) override {
    path = p;
    node = id.String();
    // A status that the handlers do not set themselves, so seeing 207 shows that the reply came
    // from the proxy.
    w.WriteHeader(207);
  }
};

// The text must be a valid time, as the result is used unchecked.
Time At(std::string_view text) { return *ParseTime(text); }

// Calls one handler per case through a member pointer, then compares status, body, forwarded path
// and the window asked of the store.
TEST(MetricsEndpoints, Table) {
  using Handler = void (metricsHandlers::*)(http::ResponseWriter&, http::Request&) const;
  struct Case {
    std::string name;
    Handler handler;
    std::string nodeId;  // empty for the node-to-node routes
    std::string query;
    int status;
    std::string body;  // whole body, or its beginning when `prefix`
    bool prefix = false;
    std::string proxied;  // the peer path forwarded to
    // Left empty where the store must not be asked: forwarded requests, refused ones and the
    // system routes.
    std::optional<std::pair<Time, Time>> window;
    bool storeFails = false;
  };
  const std::string hour = "?from=2024-05-01T11:00:00Z&to=2024-05-01T12:00:00Z";
  const std::pair<Time, Time> hourWindow{At("2024-05-01T11:00:00Z"), At("2024-05-01T12:00:00Z")};
  const std::string sample = "{\"timestamp\":\"2024-05-01T12:00:00Z\"}";
  // In the offsets case %2B stands for "+", which a query would otherwise read as a space.
  // 13:00:00.5 at +02:00 is 11:00:00.5Z, and 12:00:00 at -00:30 is 12:30:00Z, so from is before to
  // although its clock time is later.
  const Case cases[] = {
      {"system of this node", &metricsHandlers::proxyNodeMetrics, std::string(kSelf), "", 200,
       sample + "\n"},
      {"system of a peer", &metricsHandlers::proxyNodeMetrics, std::string(kPeer), "", 207, "",
       false, "/internal/metrics/system"},
      {"system, bad id", &metricsHandlers::proxyNodeMetrics, "node-1", "", 400, "invalid nodeId\n"},
      {"internal system", &metricsHandlers::internalSystemMetrics, "", "", 200, sample + "\n"},
      {"history of this node", &metricsHandlers::proxyNodeMetricsHistory, std::string(kSelf), hour,
       200, "[" + sample + "]\n", false, "", hourWindow},
      {"history of a peer", &metricsHandlers::proxyNodeMetricsHistory, std::string(kPeer), hour,
       207, "", false, "/internal/metrics/history"},
      {"history, bad id", &metricsHandlers::proxyNodeMetricsHistory, "x", hour, 400,
       "invalid nodeId\n"},
      {"internal history", &metricsHandlers::internalMetricsHistory, "", hour, 200,
       "[" + sample + "]\n", false, "", hourWindow},
      {"offsets and fractions", &metricsHandlers::internalMetricsHistory, "",
       "?from=2024-05-01T13:00:00.5%2B02:00&to=2024-05-01T12:00:00-00:30", 200,
       "[" + sample + "]\n", false, "",
       std::pair{At("2024-05-01T11:00:00.5Z"), At("2024-05-01T12:30:00Z")}},
      {"over 30 days keeps the last week", &metricsHandlers::internalMetricsHistory, "",
       "?from=2024-04-01T12:00:00Z&to=2024-05-01T12:00:00Z", 200, "[" + sample + "]\n", false, "",
       std::pair{At("2024-04-24T12:00:00Z"), At("2024-05-01T12:00:00Z")}},
      {"no from", &metricsHandlers::internalMetricsHistory, "", "?to=2024-05-01T12:00:00Z", 400,
       "invalid 'from': ", true},
      {"no to", &metricsHandlers::internalMetricsHistory, "", "?from=2024-05-01T12:00:00Z", 400,
       "invalid 'to': ", true},
      {"bad to", &metricsHandlers::internalMetricsHistory, "",
       "?from=2024-05-01T12:00:00Z&to=yesterday", 400, "invalid 'to': ", true},
      {"equal times", &metricsHandlers::internalMetricsHistory, "",
       "?from=2024-05-01T12:00:00Z&to=2024-05-01T12:00:00Z", 400, "'from' must be before 'to'\n"},
      {"from after to", &metricsHandlers::internalMetricsHistory, "",
       "?from=2024-05-01T13:00:00Z&to=2024-05-01T12:00:00Z", 400, "'from' must be before 'to'\n"},
      {"store failure", &metricsHandlers::internalMetricsHistory, "", hour, 500, "internal error\n",
       false, "", hourWindow, true},
  };
  // Fakes and handlers are made anew for each case, so nothing recorded by one case reaches the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetrics metrics;
    metrics.rows = {nvr::json::Ordered::parse(sample)};
    metrics.fail = c.storeFails;
    FakeProxy proxy;
    metricsHandlers h;
    // The node is kSelf, so a path id of kSelf is answered locally and kPeer is forwarded.
    h.nodeID = *models::UUID::Parse(kSelf);
    h.metrics = &metrics;
    h.proxy = &proxy;

    http::Request r = MakeRequest({.target = "/metrics" + c.query});
    if (!c.nodeId.empty()) r.SetPathValue("nodeId", c.nodeId);
    http::ResponseRecorder w;
    (h.*c.handler)(w, r);

    EXPECT_EQ(w.StatusCode(), c.status);
    // Parse errors are matched by their beginning, because the rest is ParseTime's own message.
    if (c.prefix) {
      EXPECT_TRUE(w.BodyText().starts_with(c.body)) << w.BodyText();
    } else {
      EXPECT_EQ(w.BodyText(), c.body);
    }
    // An empty expected path also checks that the proxy was not called, since the fake's path
    // starts empty.
    EXPECT_EQ(proxy.path, c.proxied);
    if (!c.proxied.empty()) {
      EXPECT_EQ(proxy.node, kPeer);
    }
    EXPECT_EQ(metrics.asked, c.window);
  }
}

// No rows must give "[]" rather than null, so clients can loop over the reply. The proxy stays
// null because the internal route does not use it.
TEST(MetricsEndpoints, EmptyHistoryIsAnEmptyArray) {
  FakeMetrics metrics;
  metricsHandlers h;
  h.metrics = &metrics;
  http::Request r = MakeRequest(
      {.target = "/internal/metrics/history?from=2024-05-01T11:00:00Z&to=2024-05-01T12:00:00Z"});
  http::ResponseRecorder w;
  h.internalMetricsHistory(w, r);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.BodyText(), "[]\n");
}

}  // namespace
}  // namespace nvr::api
