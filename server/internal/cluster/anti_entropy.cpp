#include "server/internal/cluster/anti_entropy.h"

#include <fmt/format.h>

#include "server/pkg/models/event_bounds.h"
#include "server/pkg/models/json.h"

namespace nvr::cluster {

namespace {

// A peer's page holds at most kSyncPageBytes of events beyond its first, and
// no event above kMaxEventBytes; Base64 adds a third, each event's other
// fields a few hundred bytes. A larger page comes from a peer that pages by
// count only and is fetched smaller.
constexpr size_t kMaxBody = 16 << 20;

}  // namespace

AntiEntropy::AntiEntropy(SyncSource& node, storage::EventLogStore& events, http::Client& client,
                         log::Logger log, std::chrono::nanoseconds interval)
    : node_(node),
      events_(events),
      client_(client),
      log_(std::move(log)),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : kDefaultInterval) {}

void AntiEntropy::Run(const Context& ctx, Channel<bool>& kick) {
  using steady = std::chrono::steady_clock;
  steady::time_point tick = steady::now() + interval_;
  while (!ctx.Done()) {
    auto got = kick.RecvFor(ctx, std::max<std::chrono::nanoseconds>(tick - steady::now(), {}));
    if (ctx.Done()) return;
    if (!got && got.error() != ChanStatus::Timeout) return;  // the kick channel closed
    if (!got || tick <= steady::now()) tick = steady::now() + interval_;
    Sync(ctx);
  }
}

void AntiEntropy::Sync(const Context& ctx, std::optional<std::chrono::nanoseconds> perPeer) {
  for (const SyncPeer& peer : node_.SyncPeers()) {
    if (ctx.Done()) return;
    Context peerCtx = perPeer ? ctx.WithTimeout(*perPeer) : ctx;
    if (Status st = SyncFromPeer(peerCtx, peer); !st)
      log_.Debug("anti-entropy: sync from peer", {{"peer", peer.name}, {"err", st.error()}});
  }
}

Status AntiEntropy::SyncFromPeer(const Context& ctx, const SyncPeer& peer) {
  Result<int64_t> max = fetchPeerMaxID(ctx, peer.base);
  if (!max) return Fail(Wrap("fetch peer max_id", max.error()));
  Result<int64_t> cursor = events_.GetPeerSyncID(ctx, peer.id);
  if (!cursor) return Fail(Wrap("get peer sync id", cursor.error()));

  int64_t start = *cursor;
  // A peer whose log ends below the cursor has a new log (its database was
  // reset): start over; the events already held are skipped as known.
  if (*max < start) start = 0;
  int64_t next = start;
  int64_t count = 0;
  int limit = kPageSize;
  // A page may end early at the peer's byte bound: pages are taken until the
  // maximum read at the start is reached.
  while (next < *max) {
    auto page = fetchPeerEvents(ctx, peer.base, next, limit);
    if (!page && Is(page.error(), http::ErrBodyTooLarge) && !ctx.Done()) {
      // Never the same request again: half the events, and past a single
      // event that does not fit (no node would store it).
      throttle_.Log(log_, log::Level::Warn, "anti-entropy: page too large, fetching fewer events",
                    {{"peer", peer.name}, {"after", next}, {"limit", limit}});
      if (limit > 1)
        limit /= 2;
      else
        ++next;
      continue;
    }
    if (!page) return Fail(Wrap(fmt::format("fetch peer events (after={})", next), page.error()));
    const int64_t before = next;
    for (const models::ClusterEvent& ev : *page) {
      if (ctx.Done()) break;
      node_.ApplyRemoteEvent(ctx, ev);
      next = std::max(next, ev.LocalID);
      ++count;
    }
    if (ctx.Done() || next == before) break;
  }
  if (next != *cursor) {
    if (Status st = events_.SetPeerSyncID(ctx, peer.id, next); !st)
      return Fail(Wrap("set peer sync id", st.error()));
  }
  if (count > 0)
    log_.Info("anti-entropy: synced from peer", {{"peer_id", peer.id.String()},
                                                 {"events", count},
                                                 {"last_synced", *cursor},
                                                 {"new_cursor", next}});
  return Ok();
}

Result<http::ClientResponse> AntiEntropy::get(const Context& ctx, std::string url) {
  http::ClientRequest req;
  req.url = std::move(url);
  // Read at every request: a join or a leave switches the secret at run time.
  if (std::string secret = node_.ClusterSecret(); !secret.empty())
    req.headers.Set("X-Cluster-Secret", secret);
  Context c = ctx.WithTimeout(kRequestTimeout);
  return client_.Do(c, std::move(req));
}

Result<int64_t> AntiEntropy::fetchPeerMaxID(const Context& ctx, const std::string& base) {
  auto resp = get(ctx, base + "/internal/sync/seq");
  if (!resp) return Fail(resp.error());
  if (resp->StatusCode() != 200)
    return Fail(fmt::format("unexpected status {}", resp->StatusCode()));
  auto body = resp->ReadAll(kMaxBody);
  if (!body) return Fail(body.error());
  try {
    return models::Json::parse(*body).at("max_local_id").get<int64_t>();
  } catch (const std::exception& e) {
    return Fail(Wrap("decode max_local_id", Error(e.what())));
  }
}

Result<std::vector<models::ClusterEvent>> AntiEntropy::fetchPeerEvents(const Context& ctx,
                                                                       const std::string& base,
                                                                       int64_t after, int limit) {
  auto resp =
      get(ctx, fmt::format("{}/internal/sync/events?after={}&limit={}", base, after, limit));
  if (!resp) return Fail(resp.error());
  auto body = resp->ReadAll(kMaxBody);
  if (resp->StatusCode() != 200)
    return Fail(fmt::format("unexpected status {}: {}", resp->StatusCode(), body ? *body : ""));
  if (!body) return Fail(body.error());
  try {
    std::vector<models::ClusterEvent> events;
    for (const models::Json& j : models::Json::parse(*body)) {
      models::ClusterEvent ev;
      models::from_json(j, ev);
      events.push_back(std::move(ev));
    }
    return events;
  } catch (const std::exception& e) {
    return Fail(Wrap("decode events", Error(e.what())));
  }
}

}  // namespace nvr::cluster
