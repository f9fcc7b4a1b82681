// Every shape of segment file the recorder writes, played back over a real
// WebSocket and exported over real HTTP on loopback: the client receives
// every sample of every complete fragment in the file, whatever its size.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "server/internal/api/recordings/archive_remuxer.h"
#include "server/internal/api/recordings/archive_testing.h"
#include "server/internal/api/recordings/recordings_testing.h"
#include "server/platform/fmp4/fragment_reader.h"
#include "server/platform/http/client.h"
#include "server/platform/http/ws.h"

namespace nvr::api {
namespace {

using models::UUID;
using testing::makeSegmentFile;
using testing::RecordingNode;
using testing::segmentShape;
using testing::ts;

struct sampleCount {
  size_t video = 0, audio = 0;
  bool operator==(const sampleCount&) const = default;
};

// Track 1 is taken as video and every other id as audio, which holds for these shapes because none
// of them sets track ids.
void countSamples(const fmp4::Fragment& f, sampleCount& c) {
  for (const fmp4::TrackFragment& tf : f.trafs) {
    (tf.track_id == 1 ? c.video : c.audio) += tf.samples.size();
  }
}

// Each received fragment is counted and let go: the client holds one at a
// time too.
struct played {
  // Text messages in the order they came; the last one tells how playback ended.
  std::vector<std::string> events;
  sampleCount samples;
};

played playBack(RecordingNode& n, const UUID& cam, std::string_view token) {
  played out;
  http::Headers h;
  h.Set("Authorization", fmt::format("Bearer {}", token));
  // A binary message carries one whole fragment, so the read limit is set at twice the fragment
  // bound to leave room above the largest one.
  auto conn = ws::Dial(n.rt, Context(),
                       fmt::format("ws://127.0.0.1:{}/client-api/cameras/{}/playback-mse",
                                   n.srv->Port().value_or(0), cam.String()),
                       h, {.read_limit = int64_t(kArchiveReadLimits.fragment) * 2});
  EXPECT_TRUE(conn) << conn.error();
  if (!conn) return out;
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(120));
  // The doubled braces are fmt's escape for the literal ones of the JSON.
  EXPECT_TRUE((*conn)->WriteText(fmt::format(R"({{"action":"start","from":"{}"}})", ts(0))));
  std::optional<fmp4::Init> init;
  for (;;) {
    auto m = (*conn)->Read();
    // A passed deadline also ends up here, so a server that goes quiet fails the test and does not
    // hang it.
    if (!m) {
      ADD_FAILURE() << m.error();
      break;
    }
    if (m->type == ws::MessageType::Text) {
      out.events.push_back(m->data);
      // A message with an "event" key, be it "ended" or "error", closes the playback; other texts
      // are only recorded.
      if (m->data.find(R"("event")") != std::string::npos) break;
      continue;
    }
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(m->data.data()), m->data.size());
    // The first binary message has to be the init part, since the fragments after it can't be
    // parsed without its tracks.
    if (!init) {
      auto parsed = fmp4::ParseInit(b);
      EXPECT_TRUE(parsed) << parsed.error();
      if (!parsed) break;
      init = std::move(*parsed);
      continue;
    }
    auto frags = fmp4::ParseFragments(b, *init);
    EXPECT_TRUE(frags && frags->size() == 1);
    if (frags && !frags->empty()) countSamples(frags->front(), out.samples);
  }
  (*conn)->Close();
  return out;
}

struct exported {
  int status = 0;
  std::string streamed;
  sampleCount samples;
};

// The body read as it comes, a fragment at a time.
exported exportAll(RecordingNode& n, const UUID& cam, std::string_view token, int seconds) {
  exported out;
  http::Client client(n.rt, {});
  http::ClientRequest req{.url =
                              fmt::format("{}/client-api/export/stream?camera_id={}&from={}&to={}",
                                          n.url(), cam.String(), ts(0), ts(seconds))};
  req.headers.Set("Authorization", fmt::format("Bearer {}", token));
  auto resp = client.Do(Context(), std::move(req));
  EXPECT_TRUE(resp) << resp.error();
  if (!resp) return out;
  out.status = resp->StatusCode();
  // A refused export answers 204 with no body, so there is no init part to read and the counts
  // stay at zero.
  if (out.status != 200) return out;
  // The response body is the reader's source, so the export is held a fragment at a time under the
  // same bounds as the archive's own reading. The lambda borrows `resp`, which has to outlive the
  // reader.
  fmp4::FragmentReader body(
      [&](std::span<uint8_t> b) { return resp->Body().Read(std::as_writable_bytes(b)); },
      kArchiveReadLimits);
  Status st = body.ReadInit();
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  for (;;) {
    // The fragment borrows from the reader until the next call, so it is counted within the same
    // turn.
    auto f = nextFragment(body);
    EXPECT_TRUE(f) << f.error();
    if (!f || !*f) break;
    countSamples(**f, out.samples);
  }
  // The stream has to end on a fragment boundary even when the recorded file was cut inside one:
  // the incomplete tail must not be passed on.
  EXPECT_FALSE(body.Truncated());
  // Trailers follow the body, so this is read only after the loop has reached the end.
  out.streamed = resp->Trailer().Get("X-Export-Segments-Streamed");
  return out;
}

TEST(ArchiveShapes, EveryCompleteFragmentPlaysAndExports) {
  struct Case {
    std::string name;
    segmentShape shape;
    // Cut to the file of this shape (a prefix of it) and some of the next
    // fragment, as a recording stopped mid-write.
    std::optional<segmentShape> cutAfter = std::nullopt;
    bool refused = false;
  };
  // At 25 frames a second, 10 s is 250 frames: 80,000 bytes each make 20 MB, still under the 32
  // MiB bound as one fragment, and 500,000 each make 125 MB, in fragments of 8 frames or 4 MB.
  const Case cases[] = {
      {"one second, audio and video", {.seconds = 1}},
      {"a fragment a frame", {.seconds = 4, .fragmentFrames = 1}},
      {"audio in fragments of its own", {.seconds = 4, .audioApart = true}},
      {"h265, video only", {.h265 = true, .audio = false, .seconds = 2}},
      {"cut inside its last fragment", {.seconds = 4}, segmentShape{.seconds = 3}},
      {"one 10 s fragment of 20 MB", {.seconds = 10, .fragmentSeconds = 10, .frameBytes = 80'000}},
      // 4 MiB fragments, as the recorder writes at this rate.
      {"100 Mbit/s for 10 s, 125 MB", {.seconds = 10, .fragmentFrames = 8, .frameBytes = 500'000}},
      {"a fragment over the bound",
       {.audio = false,
        .seconds = 2,
        .fragmentSeconds = 2,
        .frameBytes = kArchiveReadLimits.fragment / 50 + 1},
       std::nullopt,
       true},
  };
  // One node serves all cases; a new camera for each keeps their recordings apart, while segment
  // ids run on across them.
  RecordingNode n;
  const std::string admin = n.setupAdmin();
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID cam = UUID::New();
    n.addCamera(cam);
    sampleCount want;
    {
      // The file, its complete part and the parsed fragments live only in this block, so up to 125
      // MB is released before playback starts.
      fmp4::Bytes file = makeSegmentFile(c.shape);
      // The complete fragments: the whole file, or the one it was cut to.
      const fmp4::Bytes complete = c.cutAfter ? makeSegmentFile(*c.cutAfter) : fmp4::Bytes{};
      if (c.cutAfter) {
        // The expected count is taken from the shorter file, which is right only if the longer one
        // begins with the very same bytes.
        ASSERT_TRUE(std::ranges::equal(complete, std::span(file).first(complete.size())));
        // Keeps 1000 bytes of the fourth fragment, which must yield no samples.
        file.resize(complete.size() + 1000);
      }
      const fmp4::Bytes& whole = c.cutAfter ? complete : file;
      auto init = fmp4::ParseInit(whole);
      ASSERT_TRUE(init);
      auto frags = fmp4::ParseFragments(whole, *init);
      ASSERT_TRUE(frags) << frags.error();
      for (const auto& f : *frags) countSamples(f, want);
      // The row covers the full length of the shape even when the file was cut to less.
      n.addSegment(++id, cam, 0, c.shape.seconds,
                   std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    }
    // Without this, an empty file would let the comparisons below pass with nothing received.
    ASSERT_GT(want.video, 0u);

    played p = playBack(n, cam, admin);
    ASSERT_FALSE(p.events.empty());
    exported e = exportAll(n, cam, admin, c.shape.seconds);
    if (c.refused) {
      // The fragment is refused before any of it is sent: playback reports an error with no
      // samples, and the export has nothing to stream.
      EXPECT_EQ(p.events.back(), R"({"event":"error","error":"failed to process segment"})");
      EXPECT_EQ(p.samples, sampleCount{});
      EXPECT_EQ(e.status, 204);
      continue;
    }
    EXPECT_EQ(p.events.back(), R"({"event":"ended"})");
    EXPECT_EQ(p.samples, want);
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.samples, want);
    EXPECT_EQ(e.streamed, "1");
  }
  // The refusal names the bound.
  auto refusals = n.logs->WithMsg("process segment");
  // Only the oversized case may log this message, and just once over the whole run; the cut file
  // must not.
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0]["err"].get<std::string>().find("fragment over 33554432 bytes"),
            std::string::npos)
      << refusals[0];
}

}  // namespace
}  // namespace nvr::api
