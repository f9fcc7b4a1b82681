#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/platform/core/ascii.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/crypto.h"
#include "server/platform/core/error.h"
#include "server/platform/core/ids.h"
#include "server/platform/core/time.h"
#include "server/platform/core/url_text.h"

using namespace std::chrono_literals;

namespace nvr {
namespace {

const Error ErrTest = Error::Fixed("not found");

TEST(Error, WrapKeepsIdentityAndPayload) {
  Error inner = ErrTest.WithPayload(404);
  Error outer = Wrap("get camera", Wrap("query", inner));
  EXPECT_EQ(outer.Message(), "get camera: query: not found");
  EXPECT_TRUE(Is(outer, ErrTest));
  EXPECT_FALSE(Is(outer, Error::Fixed("not found")));  // same text, other identity
  EXPECT_FALSE(Is(Error("not found"), ErrTest));
  ASSERT_NE(outer.Payload<int>(), nullptr);
  EXPECT_EQ(*outer.Payload<int>(), 404);
  EXPECT_EQ(fmt::format("{}", outer), outer.Message());
}

TEST(Error, UnownedCopyIsTheSameError) {
  const Error unowned = Error::Unowned(ErrTest);
  for (const Error& e : {unowned, Error(unowned), Wrap("read", unowned), unowned.WithPayload(7)}) {
    EXPECT_TRUE(Is(e, ErrTest)) << e;
    EXPECT_TRUE(Is(e, unowned)) << e;
  }
  EXPECT_EQ(unowned.Message(), "not found");
  EXPECT_EQ(Wrap("read", unowned).Message(), "read: not found");
  EXPECT_EQ(*unowned.WithPayload(7).Payload<int>(), 7);
  EXPECT_EQ(unowned.Payload<int>(), nullptr);
}

TEST(Context, CancelPropagatesToDescendantsOnly) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = root.WithCancel();
  int calls = 0;
  auto reg = grandchild.OnCancel([&] { ++calls; });
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(root.Done());
  child.Cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  auto lateReg = child.OnCancel([&] { ++late; });  // already done: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  Context ctx = Context().WithTimeout(20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_TRUE(fired);
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // A child inherits the earlier deadline of its parent.
  Context parent = Context().WithTimeout(1h);
  EXPECT_EQ(parent.WithTimeout(2h).Deadline(), parent.Deadline());
  EXPECT_TRUE(Context().WithTimeout(-1s).Done());
}

TEST(Context, WaitersWakeAfterCallbacks) {
  Context ctx;
  std::atomic<bool> fired{false};
  // The slow callback widens the window in which a waiter could wake too early.
  auto reg = ctx.OnCancel([&] {
    std::this_thread::sleep_for(50ms);
    fired = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  ctx.Wait();
  EXPECT_TRUE(fired);
  canceller.join();

  Context deadline = Context().WithTimeout(1ms);
  std::atomic<bool> deadlineFired{false};
  auto deadlineReg = deadline.OnCancel([&] {
    std::this_thread::sleep_for(50ms);
    deadlineFired = true;
  });
  EXPECT_FALSE(deadline.Sleep(10s));
  EXPECT_TRUE(deadlineFired);
}

TEST(Context, RemovedCallbackNeverRuns) {
  Context ctx;
  int calls = 0;
  {
    auto reg = ctx.OnCancel([&] { ++calls; });
  }
  ctx.Cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, ValuesAreInherited) {
  static const int key = 0;
  Context ctx = Context().WithValue(&key, std::string("alice")).WithCancel();
  ASSERT_NE(ctx.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(&key)), "alice");
  EXPECT_EQ(Context().Value(&key), nullptr);
}

TEST(Channel, FullClosedCancelledTimeout) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::Ok);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::Ok);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::Full);
  Context ctx;
  EXPECT_EQ(ch.Recv(ctx).value(), 1);
  ch.Close();
  EXPECT_EQ(ch.TrySend(4), ChanStatus::Closed);
  EXPECT_EQ(ch.Recv(ctx).value(), 2);  // queued items survive Close
  EXPECT_EQ(ch.Recv(ctx).error(), ChanStatus::Closed);

  Channel<int> empty(1);
  EXPECT_EQ(empty.RecvFor(ctx, 5ms).error(), ChanStatus::Timeout);
  Context cancelled = ctx.WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    cancelled.Cancel();
  });
  EXPECT_EQ(empty.Recv(cancelled).error(), ChanStatus::Cancelled);
  t.join();
  ASSERT_EQ(empty.TrySend(1), ChanStatus::Ok);
  EXPECT_EQ(empty.Send(cancelled, 2), ChanStatus::Cancelled);  // full and cancelled
}

TEST(Channel, SendWaitsForRoom) {
  Channel<int> ch(1);
  Context ctx;
  ASSERT_EQ(ch.TrySend(1), ChanStatus::Ok);
  std::thread t([&] { EXPECT_EQ(ch.Send(ctx, 2), ChanStatus::Ok); });
  EXPECT_EQ(ch.Recv(ctx).value(), 1);
  EXPECT_EQ(ch.Recv(ctx).value(), 2);
  t.join();
}

TEST(FakeClock, SleepEndsOnAdvanceOrCancel) {
  FakeClock clock;
  Context ctx;
  std::atomic<bool> slept{false};
  std::thread t([&] { slept = clock.Sleep(ctx, 10s); });
  clock.WaitForSleepers(1);
  clock.Advance(9s);
  EXPECT_FALSE(slept);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(slept);
  Context c2 = ctx.WithCancel();
  c2.Cancel();
  EXPECT_FALSE(clock.Sleep(c2, 1s));
}

TEST(Time, RFC3339Table) {
  struct Case {
    std::string_view text;
    int64_t unixNanos;
    int32_t offset;
    std::string_view canonical;
  };
  for (const Case& c : {
           Case{"2024-05-01T12:00:05Z", 1714564805000000000, 0, "2024-05-01T12:00:05Z"},
           Case{"2024-05-01T12:00:05.250Z", 1714564805250000000, 0, "2024-05-01T12:00:05.25Z"},
           Case{"2024-05-01T15:00:05+03:00", 1714564805000000000, 10800, "2024-05-01T12:00:05Z"},
           Case{"2024-05-01T11:30:05.000000001-00:30", 1714564805000000001, -1800,
                "2024-05-01T12:00:05.000000001Z"},
           Case{"2024-02-29T00:00:00.1234567891Z", 1709164800123456789, 0,
                "2024-02-29T00:00:00.123456789Z"},
           Case{"1969-12-31T23:59:59.5Z", -500000000, 0, "1969-12-31T23:59:59.5Z"},
       }) {
    SCOPED_TRACE(c.text);
    auto p = ParseRFC3339(c.text);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->instant.time_since_epoch().count(), c.unixNanos);
    EXPECT_EQ(p->offsetSeconds, c.offset);
    EXPECT_EQ(FormatRFC3339(p->instant), c.canonical);
  }
  for (std::string_view bad :
       {"2023-02-29T00:00:00Z", "2024-05-01 12:00:05Z", "2024-05-01t12:00:05z",
        "2024-05-01T24:00:00Z", "2024-05-01T12:00:60Z", "2024-05-01T12:00:05",
        "2024-05-01T12:00:05.Z", "2024-05-01T12:00:05+24:00", "2024-05-01T12:00:05Zjunk", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
  EXPECT_EQ(ParseRFC3339("x").error().Message(), "cannot parse \"x\" as RFC 3339");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ParseTime("0001-01-01T00:00:00Z").value(), kZeroTime);
}

TEST(Time, HTTPDates) {
  Time t = ParseTime("1994-11-06T08:49:37Z").value();
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (std::string_view s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(s);
    auto p = ParseHTTPDate(s);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, t);
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

TEST(Time, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  };
  for (const Case& c :
       {Case{0ns, "0s"}, Case{42ns, "42ns"}, Case{1500ns, "1.5µs"}, Case{250ms, "250ms"},
        Case{2500ms, "2.5s"}, Case{90s, "1m30s"}, Case{1h, "1h0m0s"}, Case{-3s, "-3s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

TEST(Text, Quote) {
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("камера"), "\"камера\"");
}

TEST(Text, TrimSpace) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c :
       {Case{"", ""}, Case{" \t\r\n", ""}, Case{" a b\t", "a b"}, Case{"\r\nbody\r\n", "body"},
        Case{"\va\f", "\va\f"}, Case{"\xc2\xa0x", "\xc2\xa0x"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Ids, UUIDForms) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view in :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
        "6ba7b8109dad11d180b400c04fd430c8"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ParseUUID(in), canon);
  }
  for (std::string_view bad :
       {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810_9dad-11d1-80b4-00c04fd430c8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430cg",
        "urn:uuid:6ba7b8109dad11d180b400c04fd430c8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUUID(bad));
  }
  std::string id = NewUUID();
  EXPECT_EQ(ParseUUID(id), id);
  EXPECT_EQ(id[14], '4');
}

TEST(Ids, Base64Strict) {
  for (std::string_view raw : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(Base64Decode(Base64Encode(raw)), std::string(raw));
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(raw)), std::string(raw));
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64URLEncode("\xff\xfe"), "__4");
  for (std::string_view bad : {"Zm8", "Zm8==", "Zm 8=", "Zm9=", "Z===", "Zm8=Zm8="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  EXPECT_FALSE(Base64URLDecode("Zm8="));
  EXPECT_FALSE(Base64URLDecode("+/"));
}

TEST(Ids, RandomText) {
  std::string s = RandomText(4000);
  EXPECT_EQ(s.size(), 4000u);
  EXPECT_EQ(s.find_first_not_of(kLowerAlnum), std::string::npos);
  EXPECT_NE(s.find('9'), std::string::npos);
}

TEST(Crypto, HmacKnownAnswer) {
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

// Credentials in a URL, wherever cameras and services put them, and nothing
// else: the mask stands for each password and secret parameter's value.
TEST(URLText, SecretsMaskedWhateverTheirPlace) {
  struct Case {
    std::string_view name, in, want;
  };
  for (const Case& c : {
           Case{"query password", "rtsp://cam/s?password=Kw7&ch=1", "rtsp://cam/s?password=*&ch=1"},
           Case{"user and pwd", "rtsp://cam/s?user=admin&pwd=Kw7", "rtsp://cam/s?user=admin&pwd=*"},
           Case{"usr and pwd over https", "https://cam/live.m3u8?usr=admin&pwd=Kw7",
                "https://cam/live.m3u8?usr=admin&pwd=*"},
           Case{"token, any case", "rtsps://cam/s?Token=Kw7", "rtsps://cam/s?Token=*"},
           Case{"names holding a word", "http://cam/x?api_key=a&auth_sig=b&passwd=c&x=1",
                "http://cam/x?api_key=*&auth_sig=*&passwd=*&x=1"},
           Case{"escaped name", "rtsp://cam/s?p%61ssword=Kw7", "rtsp://cam/s?p%61ssword=*"},
           Case{"value running to the next pair", "rtsp://cam/s?password=a/b?c#d;e=f&x=1",
                "rtsp://cam/s?password=*&x=1"},
           Case{"credentials in the path", "rtsp://cam:554/user=admin&password=Kw7&channel=1",
                "rtsp://cam:554/user=admin&password=*&channel=1"},
           Case{"after a semicolon", "rtsp://cam/s;secret=a", "rtsp://cam/s;secret=*"},
           Case{"in a fragment", "rtsp://cam/s?a=1#token=b", "rtsp://cam/s?a=1#token=*"},
           Case{"password and query", "rtsp://u:p@cam/s?password=q", "rtsp://u:*@cam/s?password=*"},
           Case{"user name holding a hash", "rtsp://us#er:Kw7@cam/s", "rtsp://us#er:*@cam/s"},
           Case{"user name holding a question mark", "rtsp://us?er:Kw7@cam/s",
                "rtsp://us?er:*@cam/s"},
           Case{"user name holding a slash", "rtsp://us/er:Kw7@cam/s", "rtsp://us/er:*@cam/s"},
           Case{"password holding a slash", "rtsp://u:p/ss@cam/s", "rtsp://u:*@cam/s"},
           Case{"not a url", "cam/s?password=Kw7", "cam/s?password=*"},
           Case{"empty value", "rtsp://cam/s?password=&x=1", "rtsp://cam/s?password=&x=1"},
           Case{"no secret", "rtsp://cam/s?channel=1&subtype=0",
                "rtsp://cam/s?channel=1&subtype=0"},
           Case{"a word as a value", "http://cam/x?grant=password", "http://cam/x?grant=password"},
           Case{"at sign in the path", "rtsp://cam/s@x", "rtsp://cam/s@x"},
           Case{"user without a password", "rtsp://u@cam/s", "rtsp://u@cam/s"},
           Case{"names that only hold a word's letters", "rtsp://cam/s?keyframe=1&author=bob",
                "rtsp://cam/s?keyframe=1&author=bob"},
           Case{"words of a name", "http://cam/x?X-Auth-Token=a&userPwd=b&apiKey=c&PASSWORD=d",
                "http://cam/x?X-Auth-Token=*&userPwd=*&apiKey=*&PASSWORD=*"},
           Case{"password holding an at sign, then a hash", "rtsp://u:a@b#c@cam/s",
                "rtsp://u:*@cam/s"},
           Case{"at sign in a query with nothing after", "wss://u:p@relay/t?x=@",
                "wss://u:*@relay/t?x=@"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskURLSecrets(c.in, "*"), c.want);
  }
}

}  // namespace
}  // namespace nvr
