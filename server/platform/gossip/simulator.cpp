/*
 * Carries gossip traffic between nodes of one process under virtual time. Sends, dials, reads and
 * writes become tasks on the SimClock's queue, so no bytes arrive until the clock is advanced. A
 * Port finds its peer in the network's ports_ map, and a dialled stream is one Pipe shared by two
 * Ends, with a buffer per direction. Loss is drawn from one seeded generator, so the order of
 * calls decides what gets lost.
 */
#include "server/platform/gossip/simulator.h"

#include <deque>

namespace nvr::gossip {

// Each lost draw costs one more retransmission: with a 1 ms delay, two losses before a success
// give 401 ms. The loss rate must stay below 1 for the loop to end.
Duration MemNetwork::streamDelay() {
  Duration d = delay_;
  while (lost()) d += kSegmentRetransmit;
  return d;
}

// A negative delay counts as zero, so now_ never moves backwards. when_ mirrors due_ by id because
// Cancel is given only the id; the two maps must change together.
Clock::TimerId SimClock::After(Duration d, std::function<void()> fn) {
  TimerId id = next_++;
  TimePoint at = now_ + std::max(d, Duration::zero());
  due_.emplace(std::pair{at, id}, std::move(fn));
  when_.emplace(id, at);
  return id;
}

void SimClock::Cancel(TimerId id) {
  auto it = when_.find(id);
  if (it == when_.end()) return;
  due_.erase({it->second, id});
  when_.erase(it);
}

void SimClock::Advance(Duration d) {
  TimePoint end = now_ + d;
  while (!due_.empty() && due_.begin()->first.first <= end) {
    // The task leaves both maps before it runs, so it may schedule or cancel freely, its own id
    // included. What it schedules at or before `end` still runs in this call.
    auto node = due_.extract(due_.begin());
    when_.erase(node.key().second);
    now_ = node.key().first;
    node.mapped()();
  }
  now_ = end;
}

bool SimClock::AdvanceUntil(const std::function<bool()>& pred, Duration limit, Duration step) {
  // The limit is checked between steps only, so the clock can pass it: a 25 ms limit with 10 ms
  // steps gives up after 30 ms.
  for (Duration spent{}; !pred(); spent += step) {
    if (spent >= limit) return false;
    Advance(step);
  }
  return true;
}

// One direction's bytes and the read waiting on them.
struct SimBuffer {
  std::deque<uint8_t> data;
  size_t want = 0;
  std::function<void(Result<Bytes>)> reader;
  bool closed = false;
};

// Both directions of one in-memory stream; each end is a Pipe::End.
class MemNetwork::Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  // Side 0 is the dialler and side 1 the acceptor; buf_[s] holds what side s reads.
  Pipe(MemNetwork& net, Endpoint a, Endpoint b) : net_(net), ends_{a, b} {}

  class End final : public Stream {
   public:
    End(std::shared_ptr<Pipe> p, int side) : pipe_(std::move(p)), side_(side) {}
    // Only marks both directions closed: an end may go with the clock's
    // queue itself, which must not be scheduled on then. A read still
    // pending on the other end ends at its owner's deadline.
    ~End() override {
      pipe_->buf_[0].closed = true;
      pipe_->buf_[1].closed = true;
    }
    Endpoint Remote() const override { return pipe_->ends_[1 - side_]; }
    void ReadExactly(size_t n, std::function<void(Result<Bytes>)> done) override {
      SimBuffer& in = pipe_->buf_[side_];
      in.want = n;
      in.reader = std::move(done);
      // Posted rather than pumped here, so `done` does not run inside the caller's own call even
      // when the bytes are already waiting.
      pipe_->net_.clock_.Post([p = pipe_, s = side_] { p->pump(s); });
    }
    void Write(Bytes data, std::function<void(Status)> done) override {
      auto p = pipe_;
      int to = 1 - side_;
      // Partitions are checked at the time of writing: bytes already under way still arrive after
      // one begins.
      if (p->buf_[side_].closed || p->buf_[to].closed ||
          !p->net_.connected(p->ends_[0], p->ends_[1])) {
        p->net_.clock_.Post([done] { done(Fail("connection reset by peer")); });
        return;
      }
      p->net_.streamBytes_ += data.size();
      p->net_.clock_.After(p->arrival(to, p->net_.streamDelay()), [p, to, data = std::move(data)] {
        p->buf_[to].data.insert(p->buf_[to].data.end(), data.begin(), data.end());
        p->pump(to);
      });
      p->net_.clock_.Post([done] { done(Ok()); });
    }
    void Close() override {
      auto p = pipe_;
      if (p->buf_[side_].closed) return;
      // The other side learns of the close through arrival(), so bytes written earlier get there
      // ahead of the EOF.
      p->buf_[side_].closed = true;
      p->net_.clock_.After(p->arrival(1 - side_, p->net_.delay_), [p, s = side_] {
        p->buf_[1 - s].closed = true;
        p->pump(1 - s);
      });
      p->pump(side_);
    }

   private:
    std::shared_ptr<Pipe> pipe_;
    int side_;
  };

  void DropReads() {
    // Destroying a reader may destroy an End, whose destructor writes to buf_; the locals put that
    // off until both readers are cleared.
    auto a = std::move(buf_[0].reader), b = std::move(buf_[1].reader);
    buf_[0].reader = buf_[1].reader = nullptr;
  }

 private:
  // How long until something sent now reaches side s: after `d`, and never
  // before what was sent earlier (a stream keeps its order).
  Duration arrival(int s, Duration d) {
    // A write due at 201 ms followed by one due at 11 ms makes the second wait until 201 ms too;
    // the clock then runs them in scheduling order.
    TimePoint at = std::max(net_.clock_.Now() + d, last_[s]);
    last_[s] = at;
    return at - net_.clock_.Now();
  }

  // Completes side s's read when its bytes are there, or fails it once closed.
  void pump(int s) {
    SimBuffer& in = buf_[s];
    if (!in.reader) return;
    // Tested before `closed`, so bytes that arrived ahead of a close can still be read.
    if (in.data.size() >= in.want) {
      Bytes out(in.data.begin(), in.data.begin() + long(in.want));
      in.data.erase(in.data.begin(), in.data.begin() + long(in.want));
      // Taken out before the call, because the callback may start the next read on this side and
      // set in.reader again.
      auto r = std::move(in.reader);
      in.reader = nullptr;
      r(std::move(out));
    } else if (in.closed) {
      auto r = std::move(in.reader);
      in.reader = nullptr;
      r(Fail("EOF"));
    }
  }

  MemNetwork& net_;
  Endpoint ends_[2];
  SimBuffer buf_[2];
  TimePoint last_[2]{};
};

class MemNetwork::Port final : public Transport {
 public:
  Port(MemNetwork& net, Endpoint at) : net_(net), at_(at) { net_.ports_[at_] = this; }
  ~Port() override { Shutdown(); }

  Endpoint Local() const override { return at_; }

  void SendPacket(const Endpoint& to, Bytes datagram) override {
    if (down_) return;
    ++net_.packets_;
    net_.packetBytes_ += datagram.size();
    if (net_.tap_) net_.tap_(at_, to, datagram);
    if (!net_.connected(at_, to) || net_.lost()) return;
    net_.clock_.After(net_.delay_, [&net = net_, from = at_, to, d = std::move(datagram),
                                    at = net_.clock_.Now()]() mutable {
      // Looked up on arrival, since the receiver may have shut down after the send; the datagram
      // is then dropped.
      auto it = net.ports_.find(to);
      if (it != net.ports_.end() && it->second->onPacket_)
        it->second->onPacket_(from, std::move(d), at);
    });
  }
  void OnPacket(std::function<void(const Endpoint&, Bytes, TimePoint)> fn) override {
    onPacket_ = std::move(fn);
  }

  void DialStream(const Endpoint& to, Duration timeout,
                  std::function<void(Result<StreamPtr>)> done) override {
    auto it = net_.ports_.find(to);
    // A cut path gives no answer, so the dial uses up its whole timeout, while a reachable
    // endpoint with no listener refuses after one delay.
    if (!net_.connected(at_, to)) {
      net_.clock_.After(timeout, [done] { done(Fail("i/o timeout")); });
      return;
    }
    if (it == net_.ports_.end() || !it->second->onStream_) {
      net_.clock_.After(net_.delay_, [done] { done(Fail("connection refused")); });
      return;
    }
    Duration connect = net_.delay_;
    while (net_.lost()) connect += kSynRetransmit;
    // With a 1 ms delay and a 2.5 s timeout, two lost SYNs still connect at 2.001 s; a third makes
    // it 3.001 s and the dial times out.
    if (connect > timeout) {
      net_.clock_.After(timeout, [done] { done(Fail("i/o timeout")); });
      return;
    }
    auto pipe = std::make_shared<Pipe>(net_, at_, to);
    if (net_.pipes_.size() >= 64)
      std::erase_if(net_.pipes_, [](const auto& p) { return p.expired(); });
    net_.pipes_.push_back(pipe);
    net_.clock_.After(connect, [&net = net_, pipe, to, done] {
      // The listener may have gone while connecting, so it is looked up again. The acceptor gets
      // its end before the dialler's callback runs.
      auto peer = net.ports_.find(to);
      if (peer == net.ports_.end() || !peer->second->onStream_) {
        done(Fail("connection refused"));
        return;
      }
      peer->second->onStream_(std::make_shared<Pipe::End>(pipe, 1));
      done(StreamPtr(std::make_shared<Pipe::End>(pipe, 0)));
    });
  }
  void OnStream(std::function<void(StreamPtr)> fn) override { onStream_ = std::move(fn); }

  void Shutdown() override {
    if (down_) return;
    down_ = true;
    onPacket_ = nullptr;
    onStream_ = nullptr;
    auto it = net_.ports_.find(at_);
    // A later port at the same endpoint takes over the map entry, which must then survive this
    // one's shutdown.
    if (it != net_.ports_.end() && it->second == this) net_.ports_.erase(it);
  }

 private:
  MemNetwork& net_;
  Endpoint at_;
  bool down_ = false;
  std::function<void(const Endpoint&, Bytes, TimePoint)> onPacket_;
  std::function<void(StreamPtr)> onStream_;
};

// A read left pending holds its stream's end, which holds the pipe: drop
// those reads, unanswered, so that the pipes go.
MemNetwork::~MemNetwork() {
  for (auto& w : pipes_) {
    if (auto p = w.lock()) p->DropReads();
  }
}

std::unique_ptr<Transport> MemNetwork::Attach(const Endpoint& at) {
  // The port keeps a reference to this network and unregisters on destruction, so the network must
  // outlive it.
  return std::make_unique<Port>(*this, at);
}

}  // namespace nvr::gossip
