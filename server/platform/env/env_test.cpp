/*
 * Checks Bind through a single helper that binds one field of each kind and reads the variables
 * from a map instead of the process environment. The tests cover accepted values, the fallback to
 * defaults, the boolean spellings and the exact text of errors. A test passes the map and perhaps
 * other defaults, then looks at the fields or at the returned status.
 */
#include "server/platform/env/env.h"

#include <gtest/gtest.h>

#include <map>

namespace nvr::env {
namespace {

// The number, flag, rate and list start with values that the helper's standard defaults do not
// produce. A target that Bind leaves untouched therefore shows up as -1, true or "stale".
struct Fields {
  std::string text;
  int32_t number = -1;
  bool flag = true;
  double rate = -1;
  std::vector<std::string> list = {"stale"};
};

// Binds one variable of each kind, with the given defaults, from `values`.
Status bindAll(Fields& f, const std::map<std::string, std::string>& values,
               std::string_view textDefault = "", std::string_view numberDefault = "0",
               std::string_view flagDefault = "false", std::string_view rateDefault = "0",
               std::string_view listDefault = "") {
  // The order of this array sets the order of problems in the error, whatever the order of the
  // map.
  const Var vars[] = {
      {"NVR_TEXT", &f.text, textDefault}, {"NVR_NUMBER", &f.number, numberDefault},
      {"NVR_FLAG", &f.flag, flagDefault}, {"NVR_RATE", &f.rate, rateDefault},
      {"NVR_LIST", &f.list, listDefault},
  };
  // A missing name gives nullptr, as getenv does. The returned pointer belongs to the map, which
  // outlives the call to Bind.
  return Bind(vars, [&](const char* name) -> const char* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  });
}

using List = std::vector<std::string>;

TEST(Bind, Values) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    Fields want;
  };
  const Case cases[] = {
      {"nothing set takes empty defaults", {}, {"", 0, false, 0, {}}},
      {"every kind",
       {{"NVR_TEXT", " a b "},
        {"NVR_NUMBER", "-2147483648"},
        {"NVR_FLAG", "True"},
        {"NVR_RATE", "0.25"},
        {"NVR_LIST", "a:7946,b:7946"}},
       {" a b ", INT32_MIN, true, 0.25, {"a:7946", "b:7946"}}},
      {"empty equals unset",
       {{"NVR_TEXT", ""}, {"NVR_NUMBER", ""}, {"NVR_FLAG", ""}, {"NVR_RATE", ""}, {"NVR_LIST", ""}},
       {"", 0, false, 0, {}}},
      {"plus sign and max", {{"NVR_NUMBER", "+2147483647"}}, {"", INT32_MAX, false, 0, {}}},
      {"list items are not trimmed",
       {{"NVR_LIST", "a:7946, b:7946"}},
       {"", 0, false, 0, {"a:7946", " b:7946"}}},
      {"empty list items are kept", {{"NVR_LIST", "a,,b,"}}, {"", 0, false, 0, {"a", "", "b", ""}}},
      {"a lone comma is two empty items", {{"NVR_LIST", ","}}, {"", 0, false, 0, {"", ""}}},
      {"exponent float", {{"NVR_RATE", "1e-3"}}, {"", 0, false, 0.001, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f;
    // The second bindAll runs just when the first one failed, to print its error.
    ASSERT_TRUE(bindAll(f, c.env)) << bindAll(f, c.env).error();
    EXPECT_EQ(f.text, c.want.text);
    EXPECT_EQ(f.number, c.want.number);
    EXPECT_EQ(f.flag, c.want.flag);
    EXPECT_EQ(f.rate, c.want.rate);
    EXPECT_EQ(f.list, c.want.list);
  }
}

TEST(Bind, Defaults) {
  Fields f;
  // NVR_TEXT is set but empty while the others are absent, so both ways of reaching a default are
  // used here.
  ASSERT_TRUE(bindAll(f, {{"NVR_TEXT", ""}}, "node-1", "16", "true", "0.5", "stun:a,stun:b"));
  EXPECT_EQ(f.text, "node-1");
  EXPECT_EQ(f.number, 16);
  EXPECT_TRUE(f.flag);
  EXPECT_EQ(f.rate, 0.5);
  EXPECT_EQ(f.list, (List{"stun:a", "stun:b"}));
}

TEST(Bind, EveryBooleanSpelling) {
  for (std::string s : {"1", "t", "T", "TRUE", "true", "True"}) {
    Fields f;
    // The field starts out true, so it is cleared first; otherwise a parse that wrote nothing
    // would pass.
    f.flag = false;
    ASSERT_TRUE(bindAll(f, {{"NVR_FLAG", s}})) << s;
    EXPECT_TRUE(f.flag) << s;
  }
  for (std::string s : {"0", "f", "F", "FALSE", "false", "False"}) {
    Fields f;
    // The default is "true" here, so false can come just from the spelling under test and not from
    // the fallback.
    ASSERT_TRUE(bindAll(f, {{"NVR_FLAG", s}}, "", "0", "true")) << s;
    EXPECT_FALSE(f.flag) << s;
  }
}

TEST(Bind, Refusals) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The overflow case is INT32_MAX plus one. In the last case the map sorts NVR_FLAG before
  // NVR_NUMBER, yet the number must be reported first, and the valid NVR_TEXT must not appear.
  const Case cases[] = {
      {"word as integer", {{"NVR_NUMBER", "abc"}}, R"(NVR_NUMBER: invalid integer "abc")"},
      {"integer overflow",
       {{"NVR_NUMBER", "2147483648"}},
       R"(NVR_NUMBER: invalid integer "2147483648")"},
      {"hex integer", {{"NVR_NUMBER", "0x10"}}, R"(NVR_NUMBER: invalid integer "0x10")"},
      {"blank around integer", {{"NVR_NUMBER", " 5"}}, R"(NVR_NUMBER: invalid integer " 5")"},
      {"double sign", {{"NVR_NUMBER", "+-5"}}, R"(NVR_NUMBER: invalid integer "+-5")"},
      {"yes is no boolean", {{"NVR_FLAG", "yes"}}, R"(NVR_FLAG: invalid boolean "yes")"},
      {"float with unit", {{"NVR_RATE", "0.5x"}}, R"(NVR_RATE: invalid float "0.5x")"},
      {"nan", {{"NVR_RATE", "nan"}}, R"(NVR_RATE: invalid float "nan")"},
      {"every bad variable named in order",
       {{"NVR_NUMBER", "abc"}, {"NVR_FLAG", "yes"}, {"NVR_TEXT", "fine"}},
       R"(NVR_NUMBER: invalid integer "abc"; NVR_FLAG: invalid boolean "yes")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f;
    auto st = bindAll(f, c.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(Bind, MalformedDefaultIsReported) {
  Fields f;
  // The variable is unset, so the quoted text in the error is the default itself.
  auto st = bindAll(f, {}, "", "sixteen");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(NVR_NUMBER: invalid integer "sixteen")");
}

}  // namespace
}  // namespace nvr::env
