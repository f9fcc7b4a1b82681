/*
 * Holds what the store's methods share: conversions between model values and SQL arguments or
 * columns, readers that turn a result row into a model, the JSON form of two record types and the
 * transaction wrapper, together with the node settings. The readers take columns by position, so a
 * SELECT must list them in the order its reader expects. An id or time that does not parse ends
 * the read with an error naming the column, except for the camera's clock-check time.
 */
#include "server/internal/storage/store.h"

namespace nvr::storage {

const Error ErrNotFound = Error::Fixed("not found");

std::unique_ptr<Storage> New(std::shared_ptr<Pool> pool) {
  return std::make_unique<store>(std::move(pool));
}

// ---- values

std::string formatTime(Time t) { return FormatRFC3339(t); }

Result<Time> parseTime(std::string_view text) { return ParseTime(text); }

// Within one second a trimmed text can sort on the wrong side of another
// (":05Z" after ":05.5Z"), never across seconds; one second of margin covers it.
// Saturates at the ends of the representable range (the zero time is its minimum).
std::string textBoundBelow(Time t) {
  constexpr std::chrono::seconds kMargin{1};
  // The end of the range is tested by adding to the minimum, because subtracting from a time near
  // it would overflow. The bound also admits rows up to a second too early, so it narrows a search
  // but does not decide it.
  return formatTime(t < Time::min() + kMargin ? Time::min() : t - kMargin);
}
std::string textBoundAbove(Time t) {
  constexpr std::chrono::seconds kMargin{1};
  return formatTime(t > Time::max() - kMargin ? Time::max() : t + kMargin);
}

Arg uuidOrNil(const models::UUID& u) {
  // A nil id is stored as NULL, which parseUUID turns back into the nil id.
  if (u.IsNil()) return Arg(nullptr);
  return Arg(u.String());
}

namespace {
// The messages of a UUID that does not parse.
Result<models::UUID> parseUUIDText(std::string_view text) {
  if (std::optional<models::UUID> u = models::UUID::Parse(text)) return *u;
  // These are the sizes of the usual spellings: bare hex, with hyphens, in braces, and with the
  // urn:uuid: prefix. A text of such a size has a bad character or layout; one of 10 characters
  // gives "invalid UUID length: 10".
  switch (text.size()) {
    case 32:
    case 36:
    case 38:
    case 45:
      return Fail("invalid UUID format");
    default:
      return Fail(Errorf("invalid UUID length: {}", text.size()));
  }
}
}  // namespace

Result<models::UUID> parseUUID(const Row& r, int col) {
  if (r.IsNull(col)) return models::UUID();
  return parseUUIDText(r.Text(col));
}

// Reads the first column and, unlike parseUUID, has no NULL case, so it suits columns that always
// hold an id.
Result<models::UUID> scanUUID(const Row& r) { return parseUUIDText(r.Text(0)); }

// Only the missing row is translated; other errors pass unchanged, so callers can tell an absent
// record from a failed query.
Error notFound(const Error& err) { return Is(err, ErrNoRows) ? ErrNotFound : err; }

// ---- row readers

Result<models::Camera> scanCamera(const Row& r) {
  models::Camera c;
  Result<models::UUID> id = parseUUID(r, 0);
  if (!id) return Fail(Wrap("parse camera id", id.error()));
  c.ID = *id;
  c.Name = r.Text(1);
  c.IPAddress = r.Text(2);
  c.ONVIFAddress = r.Text(3);
  c.Manufacturer = r.Text(4);
  c.Model = r.Text(5);
  c.FirmwareVersion = r.Text(6);
  c.SerialNumber = r.Text(7);
  c.HardwareID = r.Text(8);
  c.MACAddress = r.Text(9);
  Result<models::UUID> node = parseUUID(r, 10);
  if (!node) return Fail(Wrap("parse assigned_node_id", node.error()));
  c.AssignedNodeID = *node;
  c.Enabled = r.Int64(11) != 0;
  Result<Time> created = parseTime(r.Text(12));
  if (!created) return Fail(Wrap("parse created_at", created.error()));
  c.CreatedAt = *created;
  Result<Time> updated = parseTime(r.Text(13));
  if (!updated) return Fail(Wrap("parse updated_at", updated.error()));
  c.UpdatedAt = *updated;
  // NULL and unreadable text both leave LastTimeSync at its default, so one bad clock check does
  // not make the camera unreadable.
  if (std::optional<std::string> sync = r.NullableText(14)) {
    // An unreadable clock-check time reads as never checked.
    if (Result<Time> t = parseTime(*sync)) c.LastTimeSync = *t;
  }
  c.TimeDriftMs = r.NullableInt64(15);
  return c;
}

Result<models::CameraStream> scanStream(const Row& r) {
  models::CameraStream s;
  s.ID = r.Int64(0);
  Result<models::UUID> cam = parseUUID(r, 1);
  if (!cam) return Fail(Wrap("parse camera_id", cam.error()));
  s.CameraID = *cam;
  s.URL = r.Text(2);
  s.Role = r.Text(3);
  s.Width = static_cast<int>(r.Int64(4));
  s.Height = static_cast<int>(r.Int64(5));
  s.ONVIFToken = r.Text(6);
  s.Username = r.Text(7);
  s.Password = r.Text(8);
  return s;
}

Result<models::Node> scanNode(const Row& r) {
  models::Node n;
  Result<models::UUID> id = parseUUID(r, 0);
  if (!id) return Fail(Wrap("parse node id", id.error()));
  n.ID = *id;
  n.Address = r.Text(1);
  n.Name = r.Text(2);
  n.Status = r.Text(3);
  Result<Time> seen = parseTime(r.Text(4));
  if (!seen) return Fail(Wrap("parse last_seen", seen.error()));
  n.LastSeen = *seen;
  return n;
}

// StoragePath is not among the six columns read here, so it keeps its default in the result.
Result<models::Segment> scanSegment(const Row& r) {
  models::Segment s;
  s.ID = r.Int64(0);
  Result<models::UUID> cam = parseUUID(r, 1);
  if (!cam) return Fail(Wrap("parse camera_id", cam.error()));
  s.CameraID = *cam;
  Result<Time> start = parseTime(r.Text(2));
  if (!start) return Fail(Wrap("parse start_time", start.error()));
  s.StartTime = *start;
  Result<Time> end = parseTime(r.Text(3));
  if (!end) return Fail(Wrap("parse end_time", end.error()));
  s.EndTime = *end;
  s.StorageKey = r.Text(4);
  s.FileSize = r.Int64(5);
  return s;
}

Result<models::ClusterEvent> scanEvent(const Row& r) {
  models::ClusterEvent e;
  e.LocalID = r.Int64(0);
  e.Seq = r.Int64(1);
  e.EventType = r.Text(2);
  e.Payload = r.Bytes(3);
  // A NULL origin gives the nil id, whereas created_at must hold a readable time.
  Result<models::UUID> origin = parseUUID(r, 4);
  if (!origin) return Fail(Wrap("parse node_origin", origin.error()));
  e.NodeOrigin = *origin;
  Result<Time> created = parseTime(r.Text(5));
  if (!created) return Fail(Wrap("parse created_at", created.error()));
  e.CreatedAt = *created;
  return e;
}

// ---- records of the store

void to_json(models::Json& j, const TimeSpan& v) {
  models::detail::Writer{j}("start", v.Start)("end", v.End);
}

void from_json(const models::Json& j, TimeSpan& v) {
  models::detail::Reader{j}("start", v.Start)("end", v.End);
}

void to_json(models::Json& j, const MetricsRecord& v) {
  models::detail::Writer{j}("timestamp", v.Timestamp)("data", v.Data);
}

void from_json(const models::Json& j, MetricsRecord& v) {
  models::detail::Reader{j}("timestamp", v.Timestamp)("data", v.Data);
}

// ---- transactions

Status store::withTx(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  // Statements in fn must go through the Tx it receives; one sent through pool_ would run outside
  // this transaction.
  return WithTx(ctx, *pool_, fn);
}

// ---- node settings

Result<std::string> store::GetConfig(const Context& ctx, std::string_view key) {
  std::string value;
  Status s =
      pool_->QueryRow(ctx, "SELECT value FROM node_config WHERE key = ?", {key}, [&](const Row& r) {
        value = r.Text(0);
        return Ok();
      });
  // The error is checked first, so an empty result means that an empty value is stored.
  if (!s) return Fail(s.error());
  return value;
}

Status store::SetConfig(const Context& ctx, std::string_view key, std::string_view value) {
  // ON CONFLICT needs a unique key column and turns the insert into an update of the existing row;
  // excluded.value is the value this insert brought.
  Result<ExecResult> r = pool_->Exec(ctx,
                                     "INSERT INTO node_config (key, value) VALUES (?, ?) "
                                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                     {key, value});
  if (!r) return Fail(r.error());
  return Ok();
}

Status store::SetConfigs(const Context& ctx,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  // One transaction covers the whole list. The loop ends at the first failure, whose message names
  // the key, and when a key occurs twice the later value wins.
  return withTx(ctx, [&](Tx& tx) -> Status {
    for (const auto& [key, value] : values) {
      Result<ExecResult> r = tx.Exec(ctx,
                                     "INSERT INTO node_config (key, value) VALUES (?, ?) "
                                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                     {key, value});
      if (!r) return Fail(Wrap("save " + key, r.error()));
    }
    return Ok();
  });
}

}  // namespace nvr::storage
