#pragma once

// Fakes of the stores, sources and log for session and manager tests.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/internal/capture/recording_sink.h"
#include "server/internal/capture/segment_files.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/channel.h"

namespace nvr::capture::testing {

// A file store without paths: the recording sink waits for one.
class noFiles final : public SegmentFileStore {
 public:
  Result<CreatedSegmentFile> Create(const models::UUID&, std::string_view) override {
    return Fail(ErrStorageNotConfigured);
  }
  Status DeleteAll(std::string_view prefix) override {
    // The prefix is recorded before deleteErr is looked at, so a failing call shows up in
    // Deleted() too.
    std::lock_guard l(mu);
    deleted.emplace_back(prefix);
    return deleteErr ? Fail(*deleteErr) : Ok();
  }

  std::vector<std::string> Deleted() {
    // Returns a copy made under the lock, so a test can look while another thread is still
    // deleting.
    std::lock_guard l(mu);
    return deleted;
  }

  std::mutex mu;
  std::vector<std::string> deleted;
  // DeleteAll reads this under mu, so a test that sets it while calls may be running must hold mu
  // as well.
  std::optional<Error> deleteErr;
};

class noRows final : public SegmentStore, public ScheduleStore {
 public:
  Status CreateSegment(const Context&, const models::Segment&) override { return Ok(); }
  Result<std::vector<models::Schedule>> GetSchedulesForCamera(const Context&,
                                                              const models::UUID&) override {
    ++scheduleReads;
    return std::vector<models::Schedule>{};
  }

  // Atomic, so a test can read the count while another thread asks for schedules.
  std::atomic<int> scheduleReads{0};
};

// A source that reports each Run and then does what `run` says.
class fnSource final : public Source {
 public:
  using RunFunc = std::function<Status(const Context&, FrameFunc, AudioFunc)>;
  explicit fnSource(RunFunc run) : run_(std::move(run)) {}
  Status Run(const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) override {
    return run_(ctx, std::move(onFrame), std::move(onAudio));
  }

 private:
  RunFunc run_;
};

// Keeps each record's message and text attributes; sends every message to `messages`.
class recordingHandler final : public log::Handler {
 public:
  struct Entry {
    std::string msg;
    std::map<std::string, std::string> text;
    std::map<std::string, int64_t> ints;
    std::vector<std::string> repeatedKeys;  // keys the record carries more than once
  };
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    Entry e{std::string(r.msg), {}, {}, {}};
    std::set<std::string> keys;
    auto add = [&](const log::Attr& a) {
      // insert reports false for a key already seen, so a key carried three times is listed twice
      // here.
      if (!keys.insert(a.Key()).second) e.repeatedKeys.push_back(a.Key());
      if (a.GetKind() == log::Attr::Kind::Text) e.text[a.Key()] = a.Text();
      // Durations are kept as their raw tick count and bools as 0 or 1. Attributes of further
      // kinds leave no value, but still count as repeats.
      if (a.GetKind() == log::Attr::Kind::Duration) e.ints[a.Key()] = a.Duration().count();
      if (a.GetKind() == log::Attr::Kind::Bool) e.ints[a.Key()] = a.Bool();
    };
    // Bound attributes go first, so when a key of the same kind clashes the record's own value
    // overwrites the bound one.
    for (const auto& a : attrs_) add(a);
    for (const auto& a : r.attrs) add(a);
    (void)entries->TrySend(std::move(e));
  }
  // Builds a new handler instead of changing this one, which other loggers may still hold. Sharing
  // the channel lets a test read from the root handler what derived loggers write.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override {
    auto h = std::make_shared<recordingHandler>();
    h->entries = entries;
    h->attrs_ = attrs_;
    h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    return h;
  }
  // The group's name is dropped and keys stay flat, so the same key inside and outside a group
  // counts as repeated.
  std::shared_ptr<log::Handler> WithGroup(std::string) override { return shared_from_none(); }

  std::shared_ptr<Channel<Entry>> entries = std::make_shared<Channel<Entry>>(4096);

 private:
  std::shared_ptr<log::Handler> shared_from_none() {
    auto h = std::make_shared<recordingHandler>();
    h->entries = entries;
    h->attrs_ = attrs_;
    return h;
  }
  std::vector<log::Attr> attrs_;
};

// Camera events in arrival order.
struct eventLog {
  struct Event {
    std::string camera, type, message;
  };
  std::shared_ptr<Channel<Event>> events = std::make_shared<Channel<Event>>(4096);
  EventFunc Func() {
    // Captures the channel by shared pointer, so the function may outlive the eventLog. The views
    // are copied into strings because their text need not outlast the call.
    return [ch = events](std::string_view cam, std::string_view type, std::string_view msg) {
      (void)ch->TrySend(Event{std::string(cam), std::string(type), std::string(msg)});
    };
  }
};

}  // namespace nvr::capture::testing
