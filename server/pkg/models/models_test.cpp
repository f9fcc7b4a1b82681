#include "server/pkg/models/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nvr::models {
namespace {

using nlohmann::json;

Time at(std::string_view text) { return *ParseTime(text); }
UUID id(std::string_view text) { return *UUID::Parse(text); }

const UUID kCam = id("11111111-2222-4333-8444-555555555555");
const UUID kNode = id("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Key sequence of a written object: record fields keep their order.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Writes v, compares with the expected JSON by value, reads it back and
// compares the record.
template <class T>
void roundTrip(const T& v, std::string_view expected) {
  Json written = v;
  EXPECT_EQ(json::parse(written.dump()), json::parse(expected)) << written.dump();
  T back = Json::parse(expected).get<T>();
  EXPECT_EQ(back, v) << Json(back).dump();
}

TEST(ModelsJSON, RecordsRoundTrip) {
  Camera unassigned;
  unassigned.ID = kCam;
  unassigned.Name = "door";
  unassigned.Enabled = true;
  unassigned.CreatedAt = at("2025-03-01T12:00:00Z");
  unassigned.UpdatedAt = at("2025-03-01T12:00:00.25Z");

  Camera full = unassigned;
  full.AssignedNodeID = kNode;
  full.LastTimeSync = at("2025-03-01T12:00:01.123456789Z");
  full.TimeDriftMs = -1500;
  full.Streams = std::vector<CameraStream>{{.ID = 7,
                                            .CameraID = kCam,
                                            .URL = "rtsp://cam/main",
                                            .Role = "main",
                                            .Width = 1920,
                                            .Height = 1080,
                                            .ONVIFToken = "p0",
                                            .Username = "admin",
                                            .Password = "s3cret"}};
  full.CameraGroups = std::vector<CameraGroupRef>{};

  const std::string camHead =
      R"("id":"11111111-2222-4333-8444-555555555555","name":"door","ip_address":"",)"
      R"("onvif_address":"","manufacturer":"","model":"","firmware_version":"",)"
      R"("serial_number":"","hardware_id":"","mac_address":"",)";
  const std::string camTimes =
      R"("enabled":true,"created_at":"2025-03-01T12:00:00Z","updated_at":"2025-03-01T12:00:00.25Z")";

  struct Case {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Case> cases = {
      {"unassigned camera: zero node id, absent lists are null, optionals omitted",
       [&] {
         roundTrip(unassigned, "{" + camHead +
                                   R"("assigned_node_id":"00000000-0000-0000-0000-000000000000",)" +
                                   camTimes + R"(,"streams":null,"camera_groups":null})");
       }},
      {"camera with streams, empty group list and time sync",
       [&] {
         roundTrip(full, "{" + camHead +
                             R"("assigned_node_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)" +
                             camTimes +
                             R"(,"last_time_sync":"2025-03-01T12:00:01.123456789Z",)"
                             R"("time_drift_ms":-1500,"streams":[{"id":7,)"
                             R"("camera_id":"11111111-2222-4333-8444-555555555555",)"
                             R"("url":"rtsp://cam/main","role":"main","width":1920,)"
                             R"("height":1080,"onvif_token":"p0","username":"admin",)"
                             R"("password":"s3cret"}],"camera_groups":[]})");
       }},
      {"camera group with custom schedule",
       [&] {
         CameraGroup g{.ID = kCam,
                       .Name = "lobby",
                       .Schedule = {.Mode = "custom", .Days = {{"mon", {{"08:00", "24:00"}}}}},
                       .CameraIDs = std::vector<UUID>{kNode},
                       .CreatedAt = at("2025-01-01T00:00:00Z"),
                       .UpdatedAt = at("2025-01-01T00:00:00Z")};
         roundTrip(g, R"({"id":"11111111-2222-4333-8444-555555555555","name":"lobby",
           "description":"","color":"","schedule":{"mode":"custom","days":{"mon":[
           {"from":"08:00","to":"24:00"}]}},"camera_ids":["aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"],
           "created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"})");
       }},
      {"schedule without days omits them",
       [&] { roundTrip(Schedule{.Mode = "always"}, R"({"mode":"always"})"); }},
      {"group: null permissions, empty camera groups",
       [&] {
         Group g{.ID = kCam,
                 .Name = "ops",
                 .CameraGroupIDs = std::vector<UUID>{},
                 .CreatedAt = at("2025-01-01T00:00:00Z"),
                 .UpdatedAt = at("2025-01-02T00:00:00Z")};
         roundTrip(g, R"({"id":"11111111-2222-4333-8444-555555555555","name":"ops",
           "description":"","permissions":null,"camera_group_ids":[],
           "created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-02T00:00:00Z"})");
       }},
      {"client user without hash and group name",
       [&] {
         ClientUser u{.ID = kCam,
                      .Login = "alice",
                      .GroupID = kNode,
                      .Enabled = true,
                      .CreatedAt = at("2025-01-01T00:00:00Z"),
                      .UpdatedAt = at("2025-01-01T00:00:00Z")};
         roundTrip(u, R"({"id":"11111111-2222-4333-8444-555555555555","login":"alice",
           "group_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","enabled":true,
           "created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"})");
       }},
      {"node without api address, segment without storage fields",
       [&] {
         roundTrip(Node{.ID = kNode,
                        .Address = "10.0.0.1:7946",
                        .Name = "n1",
                        .Status = "alive",
                        .LastSeen = at("2025-01-01T00:00:00Z")},
                   R"({"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","address":"10.0.0.1:7946",
                     "name":"n1","status":"alive","last_seen":"2025-01-01T00:00:00Z"})");
         roundTrip(Segment{.ID = 3,
                           .CameraID = kCam,
                           .StartTime = at("2025-01-01T00:00:00Z"),
                           .EndTime = at("2025-01-01T00:00:10.5Z"),
                           .FileSize = 1024},
                   R"({"id":3,"camera_id":"11111111-2222-4333-8444-555555555555",
                     "start_time":"2025-01-01T00:00:00Z","end_time":"2025-01-01T00:00:10.5Z",
                     "file_size":1024})");
       }},
      {"cluster event payload is Base64",
       [&] {
         roundTrip(ClusterEvent{.LocalID = 9,
                                .Seq = 2,
                                .EventType = "camera_deleted",
                                .Payload = R"({"camera_id":"x"})",
                                .NodeOrigin = kNode,
                                .CreatedAt = at("2025-01-01T00:00:00Z")},
                   R"({"local_id":9,"seq":2,"event_type":"camera_deleted",
                     "payload":"eyJjYW1lcmFfaWQiOiJ4In0=",
                     "node_origin":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                     "created_at":"2025-01-01T00:00:00Z"})");
       }},
      {"camera event omits empty message",
       [&] {
         roundTrip(CameraEvent{.ID = 1,
                               .CameraID = kCam,
                               .EventType = "online",
                               .NodeID = kNode,
                               .CreatedAt = at("2025-01-01T00:00:00Z")},
                   R"({"id":1,"camera_id":"11111111-2222-4333-8444-555555555555",
                     "event_type":"online","node_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                     "created_at":"2025-01-01T00:00:00Z"})");
       }},
      {"floor plan: elements omitted when empty, optional zero fields written",
       [&] {
         roundTrip(FloorPlan{.ID = kCam,
                             .Name = "f",
                             .Cameras = std::vector<PlacedCamera>{},
                             .CreatedAt = at("2025-01-01T00:00:00Z"),
                             .UpdatedAt = at("2025-01-01T00:00:00Z")},
                   R"({"id":"11111111-2222-4333-8444-555555555555","name":"f","cameras":[],
                     "created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"})");
         roundTrip(DrawnElement{.ID = "t1",
                                .Type = "text",
                                .X = 1,
                                .Y = 2,
                                .Rotation = 0.0,
                                .Text = "",
                                .FontSize = 14},
                   R"({"id":"t1","type":"text","x":1,"y":2,"rotation":0,"text":"",
                     "font_size":14})");
       }},
      {"incident with optionals omitted, raw media kept",
       [&] {
         Incident i{.ID = kCam,
                    .Source = "camera",
                    .Type = "camera_offline",
                    .Severity = 5,
                    .Level = "warning",
                    .Title = "t",
                    .Status = "open",
                    .EventTime = at("2025-01-01T00:00:00Z"),
                    .DedupKey = "dk",
                    .OriginNode = kNode,
                    .CreatedAt = at("2025-01-01T00:00:00Z"),
                    .UpdatedAt = at("2025-01-01T00:00:00Z")};
         Json w = i;
         EXPECT_EQ(keys(w),
                   (std::vector<std::string>{"id", "source", "type", "severity", "level", "title",
                                             "description", "status", "event_time", "origin_node",
                                             "created_at", "updated_at"}));
         i.DedupKey.clear();  // never in JSON
         i.CameraID = kCam;
         i.AckedAt = at("2025-01-01T00:00:01Z");
         i.Media = RawJSON{R"({"snapshot":"a.jpg"})"};
         Json back = Json(i);
         EXPECT_EQ(back["media"], Json::parse(R"({"snapshot":"a.jpg"})"));
         EXPECT_EQ(back.get<Incident>(), i);
       }},
      {"detection scenario: null schedule vs empty grid",
       [&] {
         DetectionScenario d{.ID = kCam,
                             .Name = "s",
                             .PrimitiveKey = "person",
                             .Mode = "present",
                             .Severity = 5,
                             .CameraIDs = std::vector<UUID>{},
                             .Enabled = true,
                             .CreatedAt = at("2025-01-01T00:00:00Z"),
                             .UpdatedAt = at("2025-01-01T00:00:00Z")};
         roundTrip(d, R"({"id":"11111111-2222-4333-8444-555555555555","name":"s",
           "primitive_key":"person","mode":"present","severity":5,"schedule":null,
           "camera_ids":[],"enabled":true,"created_at":"2025-01-01T00:00:00Z",
           "updated_at":"2025-01-01T00:00:00Z"})");
       }},
      {"vision event: absent verdict is null",
       [&] {
         roundTrip(VisionEvent{.ID = 1,
                               .JobID = "j",
                               .AnchorCameraID = kCam,
                               .NodeID = kNode,
                               .CreatedAt = at("2025-01-01T00:00:00Z")},
                   R"({"id":1,"job_id":"j","camera_ids":null,
                     "anchor_camera_id":"11111111-2222-4333-8444-555555555555","severity":0,
                     "danger":false,"category":"","reason":"","verdict":null,
                     "node_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                     "created_at":"2025-01-01T00:00:00Z"})");
       }},
      {"payloads",
       [&] {
         roundTrip(CameraDeletedPayload{kCam},
                   R"({"camera_id":"11111111-2222-4333-8444-555555555555"})");
         roundTrip(DetectionScenarioDeletedPayload{kCam},
                   R"({"id":"11111111-2222-4333-8444-555555555555"})");
         roundTrip(UserPrefPayload{.UserID = kCam,
                                   .Data = R"({"theme":"dark"})",
                                   .UpdatedAt = at("2025-01-01T00:00:00Z")},
                   R"({"user_id":"11111111-2222-4333-8444-555555555555",
                     "data":"{\"theme\":\"dark\"}","updated_at":"2025-01-01T00:00:00Z"})");
         ClientUserPayload p{.User = {.ID = kCam, .Login = "bob", .PasswordHash = "$2b$x"},
                             .UserID = kCam,
                             .GroupID = kNode};
         Json w = p;
         EXPECT_FALSE(w["user"].contains("password_hash"));
         EXPECT_EQ(keys(w), (std::vector<std::string>{"user", "user_id", "group_id"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(ModelsJSON, DecodeRules) {
  struct Case {
    std::string name;
    std::string input;
    std::function<void(const Camera&)> check;
  };
  std::vector<Case> cases = {
      {"key matched without regard to case", R"({"Name":"x","ENABLED":true})",
       [](const Camera& c) {
         EXPECT_EQ(c.Name, "x");
         EXPECT_TRUE(c.Enabled);
       }},
      {"null counts as absent", R"({"name":null,"streams":null,"time_drift_ms":null})",
       [](const Camera& c) {
         EXPECT_EQ(c.Name, "");
         EXPECT_FALSE(c.Streams.has_value());
         EXPECT_FALSE(c.TimeDriftMs.has_value());
       }},
      {"empty list stays empty", R"({"streams":[]})",
       [](const Camera& c) {
         ASSERT_TRUE(c.Streams.has_value());
         EXPECT_TRUE(c.Streams->empty());
       }},
      {"time with offset read as the same instant", R"({"created_at":"2025-01-01T03:00:00+03:00"})",
       [](const Camera& c) { EXPECT_EQ(c.CreatedAt, at("2025-01-01T00:00:00Z")); }},
      {"unknown keys ignored", R"({"bogus":1,"id":"11111111-2222-4333-8444-555555555555"})",
       [](const Camera& c) { EXPECT_EQ(c.ID, kCam); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Json::parse(c.input).get<Camera>());
  }
  for (std::string_view bad : {R"({"id":"not-a-uuid"})", R"({"created_at":"2025-01-01 00:00:00Z"})",
                               R"({"name":5})", R"([1,2])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Json::parse(bad).get<Camera>(), nlohmann::json::exception);
  }
  EXPECT_THROW(Json::parse(R"({"payload":"!!"})").get<ClusterEvent>(), nlohmann::json::exception);
}

TEST(ModelsURL, URLWithAuth) {
  struct Case {
    std::string name, url, user, pass, want;
  };
  for (const Case& c : std::vector<Case>{
           {"empty password keeps the colon", "rtsp://cam/stream", "admin", "",
            "rtsp://admin:@cam/stream"},
           {"reserved characters encoded", "rtsp://cam:554/s?x=1", "ad:min", "p@ss/w?rd%",
            "rtsp://ad%3Amin:p%40ss%2Fw%3Frd%25@cam:554/s?x=1"},
           {"sub-delimiters kept, UTF-8 encoded", "rtsp://cam/", "u", "a!$&'()*+,;=~é",
            "rtsp://u:a!$&'()*+,;=~%C3%A9@cam/"},
           {"IPv6 host in brackets", "rtsp://[fe80::1]:554/live", "u", "p",
            "rtsp://u:p@[fe80::1]:554/live"},
           {"scheme lower-cased", "RTSP://cam/s", "u", "p", "rtsp://u:p@cam/s"},
           {"already has credentials", "rtsp://a:b@cam/s", "u", "p", "rtsp://a:b@cam/s"},
           {"http unchanged", "http://cam/s", "u", "p", "http://cam/s"},
           {"HTTPS unchanged", "HTTPS://cam/s", "u", "p", "HTTPS://cam/s"},
           {"rtsps gets credentials", "rtsps://cam/s", "u", "p", "rtsps://u:p@cam/s"},
           {"no credentials", "rtsp://cam/s", "", "", "rtsp://cam/s"},
           {"empty url", "", "u", "p", ""},
           {"not a url", "cam stream", "u", "p", "cam stream"},
           {"bad port", "rtsp://cam:abc/s", "u", "p", "rtsp://cam:abc/s"},
           {"broken escape", "rtsp://cam/%zz", "u", "p", "rtsp://cam/%zz"},
           {"blank in path encoded", "rtsp://cam/front door", "u", "p",
            "rtsp://u:p@cam/front%20door"},
           {"blank in query encoded", "rtsp://cam/s?name=front door#a b", "u", "p",
            "rtsp://u:p@cam/s?name=front%20door#a%20b"},
           {"escapes kept", "rtsp://cam/a%20b%2f", "u", "p", "rtsp://u:p@cam/a%20b%2f"},
           {"non-ASCII path encoded", "rtsp://cam/café", "u", "p", "rtsp://u:p@cam/caf%C3%A9"},
           {"blank in host", "rtsp://ca m/s", "u", "p", "rtsp://ca m/s"},
           {"control byte", "rtsp://cam/a\tb", "u", "p", "rtsp://cam/a\tb"},
       }) {
    SCOPED_TRACE(c.name);
    CameraStream s{.URL = c.url, .Username = c.user, .Password = c.pass};
    EXPECT_EQ(s.URLWithAuth(), c.want);
  }
}

TEST(ModelsURL, RedactURL) {
  struct Case {
    std::string name, in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"credentials removed", "rtsp://admin:pw@10.0.0.5:554/live?ch=1#f",
            "rtsp://10.0.0.5:554/live?ch=1#f"},
           {"user only", "rtsp://admin@cam/s", "rtsp://cam/s"},
           {"at sign in password", "rtsp://a:p@x@cam/s", "rtsp://cam/s"},
           {"IPv6", "rtsp://u:p@[::1]:8554/s", "rtsp://[::1]:8554/s"},
           {"no credentials", "rtsp://cam/s", "rtsp://cam/s"},
           {"not a url", "hello world", "hello world"},
           {"http too", "http://u:p@cam/x", "http://cam/x"},
           {"blank in path", "rtsp://admin:pw@cam/front door", "rtsp://cam/front%20door"},
           {"blank in password", "rtsp://admin:p w@cam/s", "rtsp://cam/s"},
           {"percent sign in password", "rtsp://admin:100%@cam/s", "rtsp://cam/s"},
           {"broken escape in path", "rtsp://a:b@cam/%zz?q=%", "rtsp://cam/%zz?q=%"},
           {"non-ASCII", "rtsp://admin:pässwörd@cam/café", "rtsp://cam/caf%C3%A9"},
           {"bad port", "rtsp://u:p@cam:abc/s", "rtsp://cam:abc/s"},
           {"hash in password", "rtsp://u:p#ss@cam/s", "rtsp://cam/s"},
           {"question mark in password", "rtsp://u:p?ss@cam/s?a=1", "rtsp://cam/s?a=1"},
           {"slash in password", "rtsp://u:p/ss@cam/s", "rtsp://cam/s"},
           {"digits in password before a hash", "rtsp://admin:2580#Kw7x@cam/s", "rtsp://cam/s"},
           {"password that starts with a slash", "rtsp://admin:/Kw7x@cam/s", "rtsp://cam/s"},
           {"fragment without an at sign", "rtsp://cam:554#f", "rtsp://cam:554#f"},
           {"digits in password before a path with an at sign", "rtsp://admin:2580/Kw7x@cam/s",
            "rtsp://cam/s"},
           {"digits in password before a query with an at sign", "rtsp://admin:2580?Kw7x@cam/s",
            "rtsp://cam/s"},
           {"at sign in the path of a url without a port", "rtsp://cam/s@x", "rtsp://cam/s@x"},
           {"control byte", "rtsp://u:p@cam/a\nb", "rtsp://cam/a%0Ab"},
           {"blank without credentials unchanged", "rtsp://cam/front door",
            "rtsp://cam/front door"},
           {"scheme that is no scheme", "1http://admin:pw@cam/x", "1http://cam/x"},
           {"password holding an at sign and a slash", "1http://admin:pw@cam/x@y", "1http://y"},
           {"blank in the scheme", "ht tp://a:p@x@cam", "ht tp://cam"},
           {"no scheme at all", "://admin:pw@cam", "://cam"},
           {"not a url with an at sign", "mail admin@cam", "mail admin@cam"},
           {"query password", "rtsp://cam/s?password=Kw7&ch=1", "rtsp://cam/s?password=xxxxx&ch=1"},
           {"user and pwd in the query", "https://cam/live.m3u8?user=admin&pwd=Kw7",
            "https://cam/live.m3u8?user=admin&pwd=xxxxx"},
           {"credentials in the path", "rtsp://cam:554/user=admin&password=Kw7&channel=1",
            "rtsp://cam:554/user=admin&password=xxxxx&channel=1"},
           {"userinfo and query", "rtsps://u:p@cam/s?token=Kw7", "rtsps://cam/s?token=xxxxx"},
           {"query password of a url cut short", "rtsp://u:p#ss@cam/s?pwd=Kw7",
            "rtsp://cam/s?pwd=xxxxx"},
           {"query password of no url", "cam/s?password=Kw7", "cam/s?password=xxxxx"},
           {"query password after a scheme that is no scheme", "1rtsp://u:p@cam/s?password=Kw7",
            "1rtsp://cam/s?password=xxxxx"},
           {"user name holding a hash", "rtsp://us#er:Kw7@cam/s", "rtsp://cam/s"},
           {"user name holding a question mark", "rtsp://us?er:Kw7@cam/s", "rtsp://cam/s"},
           {"user name holding a slash", "rtsp://us/er:Kw7@cam/s", "rtsp://cam/s"},
           {"relay url", "wss://user:pw@relay.example.com/tunnel?x=@",
            "wss://relay.example.com/tunnel?x=@"},
           {"relay url with an at sign in the path", "wss://relay.example.com/a@b",
            "wss://relay.example.com/a@b"},
           {"relay url with a token", "wss://relay.example.com/tunnel?token=Kw7",
            "wss://relay.example.com/tunnel?token=xxxxx"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

TEST(ModelsCamera, StreamChoice) {
  Camera c;
  EXPECT_EQ(c.MainStream(), nullptr);
  EXPECT_EQ(c.MainStreamURL(), "");
  c.Streams = std::vector<CameraStream>{{.URL = "a", .Role = "sub"},
                                        {.URL = "b", .Role = "main"},
                                        {.URL = "c", .Role = "main"},
                                        {.URL = "d", .Role = "Main"}};
  EXPECT_EQ(c.MainStreamURL(), "b");
  EXPECT_EQ(c.SubStreamURL(), "a");
  c.Streams->erase(c.Streams->begin());
  EXPECT_EQ(c.SubStream(), nullptr);
}

TEST(ModelsSchedule, ParseHour) {
  struct Case {
    std::string in;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"07:00", 7},
                                         {"24:00", 24},
                                         {"99:00xyz", 99},
                                         {"7:00", -1},
                                         {"07:30", -1},
                                         {"0a:00", -1},
                                         {"", -1}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseHour(c.in), c.want);
  }
}

TEST(ModelsSchedule, IsActive) {
  Schedule mondayEvening{.Mode = "custom", .Days = {{"mon", {{"08:00", "24:00"}}}}};
  Schedule overnight{.Mode = "custom", .Days = {{"fri", {{"22:00", "06:00"}}}}};
  Schedule twoRanges{.Mode = "custom",
                     .Days = {{"sat", {{"xx:00", "10:00"}, {"09:00", "10:00"}}}, {"sun", {}}}};
  // 2025-03-03 is a Monday.
  struct Case {
    std::string name;
    const Schedule& s;
    std::string at;
    int32_t offset;
    bool want;
  };
  Schedule never{.Mode = "never"}, always{.Mode = "always"}, empty{}, misspelled{.Mode = "cstom"};
  for (const Case& c : std::vector<Case>{
           {"monday 23:59", mondayEvening, "2025-03-03T23:59:59Z", 0, true},
           {"monday 08:00", mondayEvening, "2025-03-03T08:00:00Z", 0, true},
           {"monday 07:59", mondayEvening, "2025-03-03T07:59:59Z", 0, false},
           {"tuesday 00:00", mondayEvening, "2025-03-04T00:00:00Z", 0, false},
           {"sunday missing", mondayEvening, "2025-03-02T12:00:00Z", 0, false},
           {"judged in the time's own zone", mondayEvening, "2025-03-03T22:30:00Z", 3 * 3600,
            false},
           {"own zone moves into the range", mondayEvening, "2025-03-03T07:30:00Z", 3600, true},
           {"negative offset back to monday", mondayEvening, "2025-03-04T02:00:00Z", -5 * 3600,
            true},
           {"wrapping range never active late", overnight, "2025-03-07T23:00:00Z", 0, false},
           {"wrapping range never active early", overnight, "2025-03-07T02:00:00Z", 0, false},
           {"unreadable bound skipped", twoRanges, "2025-03-08T08:00:00Z", 0, false},
           {"later range matches", twoRanges, "2025-03-08T09:15:00Z", 0, true},
           {"empty day list", twoRanges, "2025-03-09T09:15:00Z", 0, false},
           {"never", never, "2025-03-03T12:00:00Z", 0, false},
           {"always", always, "2025-03-03T12:00:00Z", 0, true},
           {"empty mode", empty, "2025-03-03T12:00:00Z", 0, true},
           {"misspelled mode", misspelled, "2025-03-03T12:00:00Z", 0, true},
           {"before 1970", mondayEvening, "1969-12-29T10:00:00Z", 0, true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.IsActive(at(c.at), c.offset), c.want);
  }
}

TEST(ModelsVision, ActiveAt) {
  std::vector<bool> allOff(24, false);
  std::vector<bool> shortRow(3, false);
  DetectionScenario grid{.Schedule = std::vector<std::vector<bool>>{allOff, shortRow}};
  grid.Schedule->at(0)[10] = true;
  struct Case {
    std::string name;
    DetectionScenario d;
    std::string at;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"absent grid", DetectionScenario{}, "2025-03-02T10:00:00Z", true},
           {"empty grid", DetectionScenario{.Schedule = std::vector<std::vector<bool>>{}},
            "2025-03-02T10:00:00Z", true},
           {"sunday 10 on", grid, "2025-03-02T10:30:00Z", true},
           {"sunday 11 off", grid, "2025-03-02T11:00:00Z", false},
           {"monday beyond short row", grid, "2025-03-03T10:00:00Z", true},
           {"monday within short row", grid, "2025-03-03T02:00:00Z", false},
           {"saturday beyond the rows", grid, "2025-03-08T02:00:00Z", true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.ActiveAt(at(c.at), 0), c.want);
  }
}

TEST(ModelsIncident, LevelsAndStatus) {
  EXPECT_EQ(LevelForSeverity(3), "info");
  EXPECT_EQ(LevelForSeverity(4), "warning");
  EXPECT_EQ(LevelForSeverity(6), "warning");
  EXPECT_EQ(LevelForSeverity(7), "critical");
  EXPECT_EQ(LevelForSeverity(-1), "info");
  EXPECT_TRUE(IsTerminal("resolved"));
  EXPECT_TRUE(IsTerminal("false_positive"));
  EXPECT_FALSE(IsTerminal("acked"));
  EXPECT_FALSE(IsTerminal("Resolved"));
}

TEST(ModelsPermissions, Fixed) {
  std::vector<Permission> all = AllPermissions();
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all.front(), "live_view");
  EXPECT_EQ(all[5], "view_audit");
  EXPECT_EQ(all.back(), "respond_incidents");
  for (const Permission& p : all) EXPECT_TRUE(ValidPermission(p)) << p;
  EXPECT_FALSE(ValidPermission("Live_View"));
  EXPECT_FALSE(ValidPermission("live_view "));
  EXPECT_FALSE(ValidPermission(""));
}

TEST(ModelsUUID, ParseAndText) {
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(UUID::Parse("11111111-2222-4333-8444-55555555555A")->String(),
            "11111111-2222-4333-8444-55555555555a");
  EXPECT_FALSE(UUID::Parse("11111111-2222-4333-8444").has_value());
  UUID a = UUID::New(), b = UUID::New();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.String()[14], '4');
  EXPECT_EQ(*UUID::Parse(a.String()), a);
}

}  // namespace
}  // namespace nvr::models
