#include "server/pkg/models/json_bounds.h"

#include <gtest/gtest.h>

#include <string>

#include "server/pkg/models/incident.h"

namespace nvr::models {
namespace {

// `levels` arrays, one inside the other, around `core`.
std::string nested(int levels, std::string_view core = "") {
  return std::string(size_t(levels), '[') + std::string(core) + std::string(size_t(levels), ']');
}

TEST(ModelsJSONBounds, CheckRefusesTextBeyondTheBounds) {
  constexpr JSONBounds kSmall{.maxBytes = 64, .maxDepth = 3};
  struct Case {
    std::string name, text, err;
  };
  for (const Case& c : {
           Case{"within", R"({"a":[[1]],"b":"x"})", ""},
           Case{"at the depth", nested(3), ""},
           Case{"one level too deep", nested(4), "json nested deeper than 3 levels"},
           Case{"deep inside an object", R"({"a":{"b":{"c":{}}}})",
                "json nested deeper than 3 levels"},
           Case{"brackets in strings count for nothing", R"(["[[[[[[["])", ""},
           Case{"too large", std::string(65, ' ') + "1", "json larger than 64 bytes"},
           Case{"not json", "{nope", "invalid json"},
           Case{"trailing bytes", "[] []", "invalid json"},
       }) {
    SCOPED_TRACE(c.name);
    Status st = CheckJSON(c.text, kSmall);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
    EXPECT_EQ(bool(ParseJSON(c.text, kSmall)), c.err.empty());
  }
  // A hundred thousand levels are refused without a tree, as a peer's document.
  std::string deep = nested(100000);
  EXPECT_FALSE(CheckJSON(deep, {.maxBytes = deep.size(), .maxDepth = kMaxDocumentDepth}));
  EXPECT_TRUE(ParseDocument(deep).is_discarded());
  EXPECT_EQ(ParseDocument(nested(kMaxDocumentDepth)).size(), 1u);
  EXPECT_TRUE(ParseDocument<nlohmann::json>("{nope").is_discarded());
}

TEST(ModelsJSONBounds, DepthIsCountedWithoutRecursion) {
  EXPECT_EQ(Depth(Json(1)), 0);
  EXPECT_EQ(Depth(Json::parse(R"({"a":[1,{"b":[]}],"c":2})")), 4);
  EXPECT_EQ(Depth(Json::parse(nested(100000))), 100000);
}

// Raw JSON decoded from a peer (a replicated incident's media) is held to
// kRawJSONBounds before it is written out as text.
TEST(ModelsJSONBounds, RawJSONIsDecodedWithinTheBounds) {
  struct Case {
    std::string name, media;
    bool taken;
  };
  const int limit = kRawJSONBounds.maxDepth;
  for (const Case& c : {
           Case{"flat", R"({"snapshot":"a.jpg"})", true},
           Case{"at the depth", nested(limit), true},
           Case{"one level too deep", nested(limit + 1), false},
           Case{"a hundred thousand levels", nested(100000), false},
           Case{"too large", "\"" + std::string(kRawJSONBounds.maxBytes, 'x') + "\"", false},
       }) {
    SCOPED_TRACE(c.name);
    Json in = {{"id", UUID::New().String()}, {"media", Json::parse(c.media)}};
    Incident got;
    if (c.taken) {
      ASSERT_NO_THROW(from_json(in, got));
      EXPECT_EQ(got.Media.text, Json::parse(c.media).dump());
    } else {
      EXPECT_THROW(from_json(in, got), nlohmann::json::exception);
    }
  }
}

// A row stored before the bounds existed is written out without the arrays
// and objects that lie deeper than kRawJSONBounds.
TEST(ModelsJSONBounds, StoredRawJSONIsWrittenWithoutItsOverDeepPart) {
  const int limit = kRawJSONBounds.maxDepth;
  struct Case {
    std::string name, stored, written;
  };
  for (const Case& c : {
           Case{"within", R"({"danger":true,"tags":[["a"]]})", R"({"danger":true,"tags":[["a"]]})"},
           Case{"twenty thousand levels", nested(20000, "1"), nested(limit)},
           Case{"a member loses what lies too deep",
                R"({"danger":true,"x":)" + nested(limit) + "}",
                R"({"danger":true,"x":)" + nested(limit - 1) + "}"},
           Case{"an object too deep goes with its key", nested(limit - 1, R"({"a":1,"b":{}})"),
                nested(limit - 1, R"({"a":1})")},
           Case{"not json", "{nope", "null"},
       }) {
    SCOPED_TRACE(c.name);
    VisionEvent ev;
    ev.Verdict = RawJSON{c.stored};
    EXPECT_EQ(Json(ev)["verdict"].dump(), c.written);
  }
}

}  // namespace
}  // namespace nvr::models
