#include "server/internal/capture/rtsp_source.h"

#include <gtest/gtest.h>

#include "server/internal/capture/rtsp_probe.h"
#include "server/platform/rtsp/client.h"

namespace nvr::capture {
namespace {

TEST(G711FirstChannelTest, KeepsOneChannelOfWholeSampleFrames) {
  struct Case {
    std::string_view name;
    Bytes payload;
    int channels;
    std::optional<Bytes> want;  // none: refused
  };
  for (const Case& c : {
           Case{"mono", {1, 2, 3}, 1, Bytes{1, 2, 3}},
           Case{"stereo", {1, 2, 3, 4, 5, 6}, 2, Bytes{1, 3, 5}},
           Case{"three channels", {1, 2, 3, 4, 5, 6}, 3, Bytes{1, 4}},
           Case{"half a stereo frame", {1, 2, 3}, 2, std::nullopt},
           Case{"empty", {}, 2, Bytes{}},
       }) {
    SCOPED_TRACE(c.name);
    Bytes buf;
    auto got = G711FirstChannel(c.payload, c.channels, buf);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.want);
    }
  }
}

TEST(ClassifyRTSPErrTest, ByStatusCode) {
  auto status = [](int code, std::string_view reason) {
    return Errorf("bad status code: {} ({})", code, reason)
        .WithPayload(rtsp::StatusError{code, std::string(reason)});
  };
  struct Case {
    std::string_view name;
    Error err;
    std::string_view status;
  };
  const Case cases[] = {
      {"401", Wrap("describe", status(401, "Unauthorized")), "auth_required"},
      {"404", status(404, "Not Found"), "not_found"},
      {"500", status(500, "Internal Server Error"), "error"},
      {"transport", Error("dial tcp 127.0.0.1:1: connection refused"), "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTSPProbeResult r = classifyRTSPErr(c.err, "error");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Detail, c.err.Message());
  }
}

TEST(ProbeRTSPTest, JSONLeavesOutAnEmptyDetail) {
  struct Case {
    std::string_view name;
    RTSPProbeResult result;
    std::string_view want;
  };
  for (
      const Case& c : {
          Case{"ok", {"ok", ""}, R"j({"status":"ok"})j"},
          Case{
              "with detail",
              {"auth_required", "describe: bad status code: 401 (Unauthorized)"},
              R"j({"status":"auth_required","detail":"describe: bad status code: 401 (Unauthorized)"})j"},
      }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(models::Json(c.result).dump(), c.want);
  }
}

TEST(ProbeRTSPTest, UnparsableURL) {
  for (std::string_view url : {"http://cam/x", "not a url", "rtsp://admin:pw@cam:99999/x"}) {
    SCOPED_TRACE(url);
    RTSPProbeResult r = ProbeRTSP(Context::Background(), url, {});
    EXPECT_EQ(r.Status, "error");
    EXPECT_TRUE(r.Detail.starts_with("parse url: ")) << r.Detail;
    EXPECT_EQ(r.Detail.find("pw"), std::string::npos);
  }
}

TEST(RTSPSourceTest, BadURL) {
  RTSPSource src;
  src.URL = "http://cam/x";
  Status st = src.Run(
      Context::Background(), [](FramePtr) {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parse url: ")) << st.error();
}

}  // namespace
}  // namespace nvr::capture
