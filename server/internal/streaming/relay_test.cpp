/*
 * Runs one table of camera paths through the parser: accepted paths must yield the camera's id and
 * the sub flag, refused ones the exact error text.
 */
#include "server/internal/streaming/relay.h"

#include <gtest/gtest.h>

namespace nvr::streaming {
namespace {

TEST(ParseCameraPathTest, Table) {
  const std::string id = "0b5c7f2e-3d4a-4e8b-9c1d-2f3e4a5b6c7d";
  struct Case {
    std::string path;
    bool sub;
    std::string err;  // empty: parses
  };
  // The leading slash is optional, and error texts quote the path without it. A trailing slash
  // makes an empty third segment, so it is refused. The 36 z's have a UUID's length and so reach
  // the format check.
  std::vector<Case> cases = {
      {"/cameras/" + id, false, ""},
      {"cameras/" + id, false, ""},
      {"/cameras/" + id + "/sub", true, ""},
      {"/cameras/" + id + "/", false, "invalid path segment \"\", expected \"sub\""},
      {"/cameras/" + id + "/x", false, "invalid path segment \"x\", expected \"sub\""},
      {"/cameras/" + id + "/sub/x", false,
       "invalid path \"cameras/" + id + "/sub/x\": too many segments"},
      {"/cameras", false, "invalid path \"cameras\", expected /cameras/{id}[/sub]"},
      {"/streams/" + id, false,
       "invalid path \"streams/" + id + "\", expected /cameras/{id}[/sub]"},
      {"/cameras/not-a-uuid", false, "invalid UUID length: 10"},
      {"/cameras/" + std::string(36, 'z'), false, "invalid UUID format"},
  };
  for (const Case& c : cases) {
    auto p = parseCameraPath(c.path);
    if (c.err.empty()) {
      // ASSERT, not EXPECT: the reads below need a result that holds a value.
      ASSERT_TRUE(p) << c.path << ": " << p.error();
      EXPECT_EQ(p->cameraID.String(), id) << c.path;
      EXPECT_EQ(p->isSub, c.sub) << c.path;
    } else {
      ASSERT_FALSE(p) << c.path;
      EXPECT_EQ(p.error().Message(), c.err) << c.path;
    }
  }
}

}  // namespace
}  // namespace nvr::streaming
