// The export download over real SQLite and segment files of our writer:
// the checks, the selection of a window, skipped segments, and the body as
// one re-timed file.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "server/internal/api/recordings/archive_remuxer.h"
#include "server/internal/api/recordings/archive_testing.h"
#include "server/internal/api/recordings/export_endpoint.h"
#include "server/internal/api/recordings/recordings_testing.h"

namespace nvr::api {
namespace {

using models::UUID;
using testing::kClusterSecret;
using testing::makeSegmentFile;
using testing::RecordingNode;
using testing::segmentShape;
using testing::TestNode;
using testing::ts;

// Building from iterators keeps the zero bytes inside an MP4; a conversion through a C string
// would stop at the first one.
std::string asText(const fmp4::Bytes& b) { return {b.begin(), b.end()}; }

// What a body holds: the init, and each fragment's video base time.
struct bodyParts {
  bool hasInit = false;
  std::vector<uint64_t> videoBases;
  // Summed over the fragments of track 1.
  size_t videoSamples = 0;
};
// The tracks come from the init passed in, not from the body, so a body that was sent without its
// own init can be read too. Fragments of tracks other than 1 are passed over.
bodyParts readBody(std::string_view body, const fmp4::Bytes& init) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  bodyParts out;
  // An MP4 box opens with a 4-byte size and then its 4-byte type, so a body with an init has
  // "ftyp" at bytes 4 to 7. The length is checked first because substr throws when it starts past
  // the end.
  out.hasInit = body.size() >= 8 && body.substr(4, 4) == "ftyp";
  auto parsedInit = fmp4::ParseInit(init);
  EXPECT_TRUE(parsedInit);
  auto frags = fmp4::ParseFragments(bytes, *parsedInit);
  EXPECT_TRUE(frags) << frags.error();
  for (const auto& f : *frags) {
    for (const auto& tf : f.trafs) {
      if (tf.track_id != 1) continue;
      out.videoBases.push_back(tf.base_time);
      out.videoSamples += tf.samples.size();
      // Decoding can begin only at a sync sample, so the first video fragment has to open with
      // one.
      if (out.videoBases.size() == 1) {
        EXPECT_FALSE(tf.samples.front().non_sync);
      }
    }
  }
  return out;
}

// Gives a test a node with a signed-in admin and one camera under a fresh id. segment() adds
// recordings and get() asks for a window of them, both in seconds on the scale of ts().
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    admin = a.setupAdmin();
    a.addCamera(cam);
  }
  void segment(int64_t id, int64_t start, int64_t end, std::string content) {
    a.addSegment(id, cam, start, end, content);
  }
  void segment(int64_t id, int64_t start, int64_t end, segmentShape shape = {}) {
    // The length follows from the row's times, whatever the shape passed in says, so the file and
    // its database row agree.
    shape.seconds = int(end - start);
    segment(id, start, end, asText(makeSegmentFile(shape)));
  }
  // `extra` is appended as it stands, so it has to bring its own leading "&".
  http::ResponseRecorder get(int64_t from, int64_t to, std::string extra = "") {
    return a.call("GET",
                  fmt::format("/client-api/export/stream?camera_id={}&from={}&to={}{}",
                              cam.String(), ts(from), ts(to), extra),
                  admin);
  }

  RecordingNode a;
  UUID cam = UUID::New();
  std::string admin;
  // A file of zero seconds in the default shape is enough for ParseInit to learn the tracks of a
  // body that has no init.
  const fmp4::Bytes h264Init = [] {
    fmp4::Bytes f = makeSegmentFile({.seconds = 0});
    return f;
  }();
};

TEST_F(Export, ChecksParametersInOrder) {
  const std::string c = "camera_id=" + cam.String();
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The first row has two bad values and expects the camera's message, which fixes the order of
  // those checks. The range limit is exact: ts(3600) is still accepted, while a time one
  // nanosecond past the full hour is refused.
  const Case cases[] = {
      {"camera_id=x&from=bad", 400, "invalid camera_id"},
      {c + "&from=2026-03-01&to=" + ts(60), 400, "invalid 'from': expected RFC3339"},
      {c + "&from=" + ts(0) + "&to=soon", 400, "invalid 'to': expected RFC3339"},
      {c + "&from=" + ts(0) + "&to=" + ts(0), 400, "'from' must be before 'to'"},
      {c + "&from=" + ts(0) + "&to=2026-03-01T11:00:00.000000001Z", 400,
       "maximum export range per request is 1h0m0s; split the export into windows sharing one "
       "'origin'"},
      {c + "&from=" + ts(0) + "&to=" + ts(60) + "&origin=x", 400,
       "invalid 'origin': expected RFC3339"},
      {c + "&from=" + ts(0) + "&to=" + ts(60) + "&origin=" + ts(1), 400,
       "'origin' must not be after 'from'"},
      {"camera_id=" + UUID::New().String() + "&from=" + ts(0) + "&to=" + ts(60), 404,
       "camera not found"},
      // An hour exactly is a window; without recordings it is empty.
      {c + "&from=" + ts(0) + "&to=" + ts(3600), 204, ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.query);
    http::ResponseRecorder rec = a.call("GET", "/client-api/export/stream?" + cs.query, admin);
    EXPECT_EQ(rec.StatusCode(), cs.status);
    // Error texts end with a newline, while a 204 has no body at all, so the newline is added only
    // where a text is expected.
    EXPECT_EQ(rec.BodyText(), cs.body.empty() ? "" : cs.body + "\n");
  }
}

// Only a camera that is not there is "camera not found".
TEST_F(Export, AFailedCameraLookupIsAnInternalError) {
  // The other tables stay, so the admin's token still works and the failure comes from looking up
  // the camera.
  ASSERT_TRUE(a.pool->Exec(Context(), "DROP TABLE camera_streams"));
  http::ResponseRecorder rec = get(0, 60);
  EXPECT_EQ(rec.StatusCode(), 500);
  EXPECT_EQ(rec.BodyText(), "internal error\n");
  // The client sees a fixed text; the cause goes to the log.
  EXPECT_EQ(a.logs->WithMsg("api error").size(), 1u);
}

TEST_F(Export, SkipsUnusableSegmentsAndStaysOneFile) {
  fmp4::Bytes good = makeSegmentFile({.seconds = 10});
  // Its first fragment names a track the init does not have.
  fmp4::Bytes brokenParts = good;
  const std::string_view tfhd = "tfhd";
  // The search stops at the first match, which lies in the first fragment, so the damage shows up
  // as soon as the segment's media is read.
  auto at = std::search(brokenParts.begin(), brokenParts.end(), tfhd.begin(), tfhd.end());
  ASSERT_NE(at, brokenParts.end());
  // Counted from the type: 4 bytes of "tfhd", 4 of version and flags, then the big-endian track id
  // at 8 to 11.
  at[11] = 9;  // the low byte of its track id
  segment(1, 0, 10);
  a.addSegment(2, cam, 10, 20);  // no file
  segment(3, 20, 30, asText(brokenParts));
  segment(4, 30, 40, segmentShape{.h265 = true});
  segment(5, 40, 50);

  http::ResponseRecorder rec = get(0, 60);
  ASSERT_EQ(rec.StatusCode(), 200) << rec.BodyText();
  const http::Headers& h = rec.SentHeader();
  EXPECT_EQ(h.Get("Content-Type"), "video/mp4");
  // Counts the segments selected for the window, including the three that turn out to be unusable.
  EXPECT_EQ(h.Get("X-Segment-Count"), "5");
  EXPECT_EQ(h.Get("X-Export-Partial"), "");  // nothing was skipped before the first
  // How many segments were streamed or skipped is known only after the last one, so these two are
  // read from the final headers and not from those sent ahead of the body.
  EXPECT_EQ(rec.Header().Get("X-Export-Segments-Streamed"), "2");
  EXPECT_EQ(rec.Header().Get("X-Export-Segments-Skipped"), "3");
  std::vector<std::string> reasons;
  // Log order is segment order: 2 has no file, 3 names an unknown track, and 4 is H.265 after an
  // H.264 start, which one init cannot describe.
  for (auto& r : a.logs->WithMsg("export: skip segment")) reasons.push_back(r.value("reason", ""));
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"unreadable", "corrupt", "stream parameters changed"}));

  bodyParts body = readBody(rec.BodyText(), good);
  EXPECT_TRUE(body.hasInit);
  // Two usable segments of 10 s, at one fragment per second.
  ASSERT_EQ(body.videoBases.size(), 20u);
  // Index 10 is the first fragment of segment 5. It keeps its place at 40 s, 3,600,000 ticks of
  // the 90 kHz clock, so the skipped 30 s remain a hole and are not closed up.
  EXPECT_EQ(body.videoBases[10], 40u * 90000);  // at its own offset
  // 25 frames per second over 2 x 10 s.
  EXPECT_EQ(body.videoSamples, 500u);

  // The audit row names the window as asked.
  auto rows = a.db->ListAuditEntries(Context(), {.Action = "export_streamed"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto details = nlohmann::json::parse(rows->front().Details);
  EXPECT_EQ(details.value("segments", 0), 2);
  EXPECT_EQ(details.value("skipped", 0), 3);
  // The audit counts any skipped segment as partial, unlike the header above, which had to be sent
  // before the skips were known.
  EXPECT_EQ(details.value("partial", false), true);
  EXPECT_EQ(details.value("from", ""), ts(0));
}

TEST_F(Export, WindowsShareTheOriginAndDoNotRepeat) {
  // Segments from -5 s: the first began before the first window.
  for (int i = 0; i < 13; ++i) segment(i + 1, i * 10 - 5, i * 10 + 5);

  http::ResponseRecorder first = get(0, 60);
  ASSERT_EQ(first.StatusCode(), 200);
  // A segment belongs to the window as soon as it overlaps it, so both edge segments count.
  EXPECT_EQ(first.SentHeader().Get("X-Segment-Count"), "7");  // -5..5 to 55..65
  bodyParts one = readBody(first.BodyText(), h264Init);
  EXPECT_TRUE(one.hasInit);
  // The first segment from its keyframe at the origin: 5 s left, at 0.
  EXPECT_EQ(one.videoBases.front(), 0u);
  // The first segment gave fragments 0 to 4, one for each second left of it, so index 5 opens the
  // second segment.
  EXPECT_EQ(one.videoBases[5], 90000u * 5);  // the second segment at its 5 s
  // 5 s at 25 frames make 125, and six full segments of 250 bring the total to 1625.
  EXPECT_EQ(one.videoSamples, 125u + 6 * 250);

  // The shared origin keeps both windows on one timeline, and init=0 leaves out the header the
  // first body already has, so the two can be joined.
  http::ResponseRecorder second = get(60, 120, "&origin=" + ts(0) + "&init=0");
  ASSERT_EQ(second.StatusCode(), 200);
  // The segment 55..65 also overlaps this window but went out whole with the first one, so the
  // count starts after it.
  EXPECT_EQ(second.SentHeader().Get("X-Segment-Count"), "6");  // 65..75 to 115..125
  bodyParts two = readBody(second.BodyText(), h264Init);
  EXPECT_FALSE(two.hasInit);
  // Measured from the origin; from the window's own start it would be 5 s.
  EXPECT_EQ(two.videoBases.front(), 65u * 90000);
  EXPECT_EQ(two.videoSamples, 6u * 250);
}

TEST_F(Export, EmptyWindowIs204WithoutAudit) {
  a.addSegment(1, cam, 0, 10);  // no file
  http::ResponseRecorder rec = get(0, 60);
  EXPECT_EQ(rec.StatusCode(), 204);
  // A row was found but nothing of it could be served, and the header says so although the status
  // is that of an empty window.
  EXPECT_EQ(rec.SentHeader().Get("X-Export-Partial"), "true");
  EXPECT_EQ(rec.BodyText(), "");
  EXPECT_EQ(a.logs->WithMsg("export: empty window").size(), 1u);
  auto rows = a.db->ListAuditEntries(Context(), {.Action = "export_streamed"});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// While the clients' part of the descriptors is full, an export that has sent
// nothing is refused for a retry rather than answered with a gap.
TEST(ExportWithoutRoom, IsRefusedBeforeItsFirstSegment) {
  // The test keeps a pointer to the budget the server uses, so it can use it up from outside.
  auto budget = net::DescriptorBudget::Make({.total = 4, .unproven = 1, .unproven_per_client = 1});
  RecordingNode n(kClusterSecret, [&](TestNode&, ServerDeps& d) { d.Budget = budget; });
  const UUID cam = UUID::New();
  n.addCamera(cam);
  n.addSegment(1, cam, 0, 10, asText(makeSegmentFile({.seconds = 10})));
  const std::string admin = n.setupAdmin();
  const std::string target = fmt::format("/client-api/export/stream?camera_id={}&from={}&to={}",
                                         cam.String(), ts(0), ts(10));
  std::vector<net::BudgetLease> held;
  // TakeExtra gives an empty lease once nothing is left, which ends the loop. The leases have to
  // stay in `held`, as dropping one returns its place.
  for (net::BudgetLease l = budget->TakeExtra(); l; l = budget->TakeExtra()) {
    held.push_back(std::move(l));
  }
  // Without a lease taken here, the refusal below would prove nothing about the budget.
  ASSERT_FALSE(held.empty());
  http::ResponseRecorder refused = n.call("GET", target, admin);
  EXPECT_EQ(refused.StatusCode(), 503) << refused.BodyText();
  EXPECT_EQ(refused.Header().Get("Retry-After"), "1");
  ASSERT_EQ(n.logs->WithMsg("api error").size(), 1u);
  EXPECT_EQ(n.logs->WithMsg("api error")[0]["err"],
            "open segment file: too many open files for clients");
  // A passing shortage is not a fault of the segment, so it must not be logged or counted as
  // skipped.
  EXPECT_TRUE(n.logs->WithMsg("export: skip segment").empty());

  // Giving the places back is the sole change before the same request succeeds.
  held.clear();
  http::ResponseRecorder served = n.call("GET", target, admin);
  EXPECT_EQ(served.StatusCode(), 200);
  EXPECT_EQ(served.Header().Get("X-Export-Segments-Streamed"), "1");
}

TEST(ExportFileName, NamesAndDisposition) {
  struct Case {
    std::string camera, from, to, disposition;
  };
  // Names carry the times to the minute, with "-" in place of ":". 23:30+02:00 is 21:30 UTC, yet
  // the name keeps 23-30. In the plain form a character outside ASCII becomes one "_", however
  // many bytes it has; the starred form keeps it percent-encoded. A slash, quote, backslash or
  // newline becomes "_" in both.
  const Case cases[] = {
      {"Yard", "2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z",
       "attachment; filename=\"Yard_2024-05-01_13-00_2024-05-01_14-00.mp4\"; "
       "filename*=UTF-8''Yard_2024-05-01_13-00_2024-05-01_14-00.mp4"},
      // The offset the client wrote the times in.
      {"Gate", "2024-05-01T23:30:00+02:00", "2024-05-02T00:15:00+02:00",
       "attachment; filename=\"Gate_2024-05-01_23-30_2024-05-02_00-15.mp4\"; "
       "filename*=UTF-8''Gate_2024-05-01_23-30_2024-05-02_00-15.mp4"},
      {"Café Ü", "2024-05-01T13:00:00Z", "2024-05-01T13:05:00Z",
       "attachment; filename=\"Caf_ __2024-05-01_13-00_2024-05-01_13-05.mp4\"; "
       "filename*=UTF-8''Caf%C3%A9%20%C3%9C_2024-05-01_13-00_2024-05-01_13-05.mp4"},
      {"a/b\"c\\d\ne", "2024-05-01T13:00:00Z", "2024-05-01T13:05:00Z",
       "attachment; filename=\"a_b_c_d_e_2024-05-01_13-00_2024-05-01_13-05.mp4\"; "
       "filename*=UTF-8''a_b_c_d_e_2024-05-01_13-00_2024-05-01_13-05.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera);
    EXPECT_EQ(contentDisposition(exportFileName(c.camera, c.from, c.to)), c.disposition);
  }
}

}  // namespace
}  // namespace nvr::api
