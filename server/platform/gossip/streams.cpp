/*
 * Handles gossip that goes over streams: full state exchanges (push-pull), joins built on them,
 * and a ping used as a second probe. Each exchange is one sealed frame out and one back.
 * deadline() registers a stream and starts its timer before the first frame, and endStream() must
 * follow on each way out. Completions are posted to the clock and run through inSequence, and the
 * state they touch, such as nodes_, streams_ and down_, is used from there.
 */
#include "server/platform/gossip/membership_impl.h"

namespace nvr::gossip {

namespace {

using State = Member::State;

// A frame's length is read before its tag can be checked: each stream may
// hold up to one 4 MiB frame for a peer that turns out not to have the key.
constexpr size_t kMaxStreams = 16;

// How a refusal of a taken name begins, so that the joining side knows it
// for what it is.
constexpr std::string_view kNameTakenRefusal = "duplicate node name ";

}  // namespace

// Wrapped into the errors of pushPull and JoinAsync, so a caller can test for this cause with Is()
// instead of parsing text.
const Error ErrNameTaken = Error::Fixed("node name taken");

// The probe over TCP beside the indirect ones: a lossy path drops
// datagrams, while the stream's retransmissions still get through.
void Membership::Impl::streamPing(const Endpoint& to, const std::string& name, uint32_t seq,
                                  std::shared_ptr<bool> acked) {
  // The dial gets what remains of the probe interval once the direct probe has timed out: 1 s with
  // a 400 ms timeout would leave 600 ms.
  Duration left = cfg_.timing.probe_interval - cfg_.timing.probe_timeout;
  transport_->DialStream(to, left, [w = weak_from_this(), name, seq, acked](Result<StreamPtr> r) {
    auto self = w.lock();
    if (!r) return;
    if (!self) return (*r)->Close();
    // The Impl may shut down or go away between the dial's completion and this task, so both are
    // checked again; the open stream must be closed either way.
    self->clock_->Post([w, s = *r, name, seq, acked] {
      auto alive = w.lock();
      if (!alive || alive->down_) return s->Close();
      Impl& impl = *alive;
      auto timer = impl.deadline(s);
      impl.writeFrame(s, wire::Ping{seq, name, impl.cfg_.name, impl.advertise_},
                      [&impl, s, timer, seq, acked](Status st) {
                        if (!st) return impl.endStream(s, timer);
                        impl.readFrame(s, [&impl, s, timer, seq, acked](Result<wire::Message> m) {
                          impl.endStream(s, timer);
                          auto* ack = m ? std::get_if<wire::Ack>(&*m) : nullptr;
                          // Success is the only outcome reported, through the shared flag. An ack
                          // with another sequence number belongs to a different probe and does not
                          // count.
                          if (ack != nullptr && ack->seq == seq) *acked = true;
                        });
                      });
    });
  });
}

// ---- push-pull

wire::PushPull Membership::Impl::localState(bool join) {
  wire::PushPull pp;
  pp.join = join;
  // Our own entry must come first: onStream takes the front state as the sender's identity. The
  // others follow until kMaxPushPullStates is reached, and the rest are left out.
  pp.states.push_back(nodes_.at(cfg_.name).m);
  for (const auto& [name, n] : nodes_) {
    if (name != cfg_.name && pp.states.size() < wire::kMaxPushPullStates) pp.states.push_back(n.m);
  }
  if (cfg_.delegate != nullptr) pp.user_state = cfg_.delegate->LocalState(join);
  return pp;
}

Clock::TimerId Membership::Impl::deadline(const StreamPtr& s) {
  auto id = clock_->After(cfg_.timing.tcp_timeout, inSequence([s](Impl& impl) {
                            // Marked before closing, so that the read or write which the close
                            // makes fail can be reported as a timeout. The entry stays in streams_
                            // until that failure leads to endStream.
                            impl.expired_.insert(s);
                            s->Close();
                          }));
  streams_[s] = id;
  return id;
}

Error Membership::Impl::streamError(const StreamPtr& s, const Error& err) const {
  // Must be asked before endStream, which erases the mark; afterwards a timeout would show up as
  // the plain close error.
  return expired_.contains(s) ? Error("i/o timeout") : err;
}

void Membership::Impl::endStream(const StreamPtr& s, Clock::TimerId timer) {
  clock_->Cancel(timer);
  // A stream that skipped this would go on counting towards kMaxStreams.
  streams_.erase(s);
  expired_.erase(s);
  s->Close();
}

void Membership::Impl::writeFrame(const StreamPtr& s, const wire::Message& m,
                                  std::function<void(Status)> done) {
  s->Write(wire::SealFrame(key(), wire::Encode(m)), [w = weak_from_this(), done](Status st) {
    // If the Impl is gone by now, `done` is dropped without being called; readFrame does the same.
    if (auto self = w.lock()) self->clock_->Post(self->inSequence([done, st](Impl&) { done(st); }));
  });
}

void Membership::Impl::readFrame(const StreamPtr& s,
                                 std::function<void(Result<wire::Message>)> done) {
  auto w = weak_from_this();
  auto fail = [w, done](Error e) {
    if (auto self = w.lock())
      self->clock_->Post(self->inSequence([done, e](Impl&) { done(Fail(e)); }));
  };
  // Two reads: the fixed-size header gives the body's length, and a length that FrameBodyLength
  // refuses ends the exchange before any body is awaited.
  s->ReadExactly(wire::kFrameHeaderSize, [w, s, done, fail](Result<Bytes> header) {
    if (!header) return fail(header.error());
    auto n = wire::FrameBodyLength(*header);
    if (!n) return fail(n.error());
    s->ReadExactly(*n, [w, header = std::move(*header), done](Result<Bytes> body) {
      auto self = w.lock();
      if (!self) return;
      self->clock_->Post(
          self->inSequence([header, body = std::move(body), done](Impl& impl) mutable {
            if (!body) return done(Fail(body.error()));
            // The tag is checked over header and body before decoding, so bytes from a peer
            // without the key do not reach DecodeBody.
            if (auto st = wire::VerifyFrame(impl.key(), header, *body); !st) {
              std::lock_guard lock(impl.statsMu_);
              ++impl.stats_.auth_failures;
              return done(Fail(st.error()));
            }
            auto msgs = wire::DecodeBody(*body);
            // A stream frame carries exactly one message; none or several count as malformed, just
            // like a body that does not decode.
            if (!msgs || msgs->size() != 1) {
              std::lock_guard lock(impl.statsMu_);
              ++impl.stats_.malformed;
              return done(Fail(msgs ? Error("compound on a stream") : msgs.error()));
            }
            done(std::move(msgs->front()));
          }));
    });
  });
}

void Membership::Impl::pushPull(const Endpoint& to, bool join, std::function<void(Status)> done) {
  auto w = weak_from_this();
  transport_->DialStream(to, cfg_.timing.tcp_timeout, [this, w, join, done](Result<StreamPtr> r) {
    // `this` may be used only after this lock succeeds. If the Impl is gone, the stream is closed
    // and `done` is not called.
    auto self = w.lock();
    if (!self) {
      if (r) (*r)->Close();
      return;
    }
    clock_->Post([this, w, join, done, r = std::move(r)] {
      if (!w.lock()) {
        if (r) (*r)->Close();
        return;
      }
      if (down_) {
        if (r) (*r)->Close();
        return done(Fail("membership is shut down"));
      }
      if (!r) return done(Fail(r.error()));
      StreamPtr s = *r;
      auto timer = deadline(s);
      // The state is gathered here, after the dial, so it is current when sent rather than as old
      // as the connection attempt.
      writeFrame(s, localState(join), [this, s, timer, done](Status st) {
        if (!st) {
          Error err = streamError(s, st.error());
          endStream(s, timer);
          return done(Fail(err));
        }
        readFrame(s, [this, s, timer, done](Result<wire::Message> m) {
          if (!m) {
            Error err = streamError(s, m.error());
            endStream(s, timer);
            return done(Fail(err));
          }
          endStream(s, timer);
          if (auto* e = std::get_if<wire::ErrorMsg>(&*m)) {
            // The refusal arrives as text, so its prefix is what identifies it. Changing the
            // prefix on one side only would turn a taken name into an ordinary failure.
            if (!e->message.starts_with(kNameTakenRefusal)) return done(Fail(e->message));
            return done(Fail(Error::Wrapping(e->message, ErrNameTaken)));
          }
          auto* pp = std::get_if<wire::PushPull>(&*m);
          if (pp == nullptr) return done(Fail("unexpected reply to push-pull"));
          // Merged before `done`, so the caller's completion runs after the peer's members have
          // been processed.
          mergeRemote(*pp);
          done(Ok());
        });
      });
    });
  });
}

void Membership::Impl::onStream(StreamPtr s) {
  // Streams we opened ourselves count too, since deadline() records them, but only incoming ones
  // are turned away. At 16 streams of one 4 MiB frame each, up to 64 MiB may be held.
  if (streams_.size() >= kMaxStreams) return s->Close();
  auto timer = deadline(s);
  readFrame(s, [this, s, timer](Result<wire::Message> m) {
    if (!m && Is(m.error(), wire::ErrAuth)) {
      // Tagged with our key, so the peer learns that the keys differ.
      return writeFrame(s, wire::ErrorMsg{"authentication failed"},
                        [this, s, timer](Status) { endStream(s, timer); });
    }
    if (auto* ping = m ? std::get_if<wire::Ping>(&*m) : nullptr) {
      // A ping meant for another name gets no ack, so this node does not vouch for a different
      // member that was expected at its address.
      if (ping->target != cfg_.name) return endStream(s, timer);
      return writeFrame(s, wire::Ack{ping->seq}, [this, s, timer](Status) { endStream(s, timer); });
    }
    auto* pp = m ? std::get_if<wire::PushPull>(&*m) : nullptr;
    if (pp == nullptr || pp->states.empty()) {
      log("debug", "gossip: bad push-pull request",
          {{"from", s->Remote().ToString()}, {"err", m ? "not a push-pull" : m.error().Message()}});
      return endStream(s, timer);
    }
    const Member& peer = pp->states.front();
    auto it = nodes_.find(peer.name);
    // Refused only if a live member holds the name at another address. The same address is the
    // same member syncing again, and a name whose holder is no longer live may be taken over.
    // nodes_ includes this node, so our own name is covered too.
    if (it != nodes_.end() && isLive(it->second.m.state) && it->second.m.Addr() != peer.Addr()) {
      std::string msg = fmt::format(
          "{}\"{}\" already alive at {}; set NVR_NODE_NAME to a name unique in the cluster",
          kNameTakenRefusal, peer.name, it->second.m.Addr().ToString());
      log("warn", "gossip: refused a member with a taken name",
          {{"name", peer.name}, {"from", peer.Addr().ToString()}});
      return writeFrame(s, wire::ErrorMsg{msg}, [this, s, timer](Status) { endStream(s, timer); });
    }
    {
      std::lock_guard lock(statsMu_);
      ++stats_.push_pulls;
    }
    // Merged before answering, so that the answer already carries our
    // refutation of what they believed about us.
    bool join = pp->join;
    mergeRemote(*pp);
    writeFrame(s, localState(join), [this, s, timer](Status) { endStream(s, timer); });
  });
}

void Membership::Impl::mergeRemote(wire::PushPull& pp) {
  for (const Member& m : pp.states) {
    // A shutdown part-way through stops the merge, and the delegate then gets no user state
    // either.
    if (down_) return;
    switch (m.state) {
      case State::Alive:
        aliveMsg(wire::Alive{m.incarnation, m.name, m.Addr(), m.meta});
        break;
      // A death we did not see ourselves gives the member a chance to refute;
      // our own detector finishes the job.
      case State::Suspect:
      case State::Dead:
        // The suspicion is raised in our name, even when the peer already held the member for
        // dead.
        suspectMsg(wire::Suspect{m.incarnation, m.name, cfg_.name});
        break;
      case State::Left:
        // A departure is not open to doubt like a death, so it is applied directly, with the
        // member's own name in the last field instead of ours.
        deadMsg(wire::Dead{m.incarnation, m.name, m.name});
        break;
    }
  }
  if (cfg_.delegate != nullptr) {
    // The user state is moved out of pp, which is why pp is taken by non-const reference; callers
    // must not read it afterwards.
    dispatch_.Event([d = cfg_.delegate, st = std::move(pp.user_state), join = pp.join] {
      d->MergeRemoteState(st, join);
    });
  }
}

// `errors` holds failures the caller already has; they open the combined message if no peer is
// reached.
void Membership::Impl::JoinAsync(std::vector<Endpoint> peers, std::vector<std::string> errors,
                                 std::function<void(Result<int>)> done) {
  // Also when the runtime is gone and nothing posted would run any more.
  if (closed_) return done(Fail("membership is shut down"));
  clock_->Post([this, w = weak_from_this(), peers = std::move(peers), errors = std::move(errors),
                done = std::move(done)]() mutable {
    auto self = w.lock();
    if (!self || down_) return done(Fail("membership is shut down"));
    auto op = std::make_shared<JoinOp>();
    op->errors = std::move(errors);
    op->peerErrors.resize(peers.size());
    op->done = std::move(done);
    auto finish = [this, op] {
      // An empty op->done means the join has been answered already, so the result is reported at
      // most once.
      if (--op->pending > 0 || !op->done) return;
      joins_.erase(op);
      auto report = std::move(op->done);
      op->done = nullptr;
      // One reached peer is enough: with three peers and two failures the result is 1, and the
      // failures are not reported.
      if (op->reached > 0) return report(op->reached);
      std::string all;
      for (const auto& e : op->errors) all += (all.empty() ? "" : "; ") + e;
      for (const auto& e : op->peerErrors) all += (all.empty() ? "" : "; ") + e;
      std::string msg = "failed to join any peer: " + all;
      report(Fail(op->nameTaken ? Error::Wrapping(std::move(msg), ErrNameTaken) : Error(msg)));
    };
    // The extra count is released by the last finish() below. It keeps a pushPull that completes
    // early from ending the join while others are still being started, and lets an empty peer list
    // report its failure at once.
    op->pending = peers.size() + 1;
    joins_.insert(op);
    for (size_t i = 0; i < peers.size(); ++i) {
      pushPull(peers[i], true, [op, i, p = peers[i], finish](Status st) {
        if (st) {
          ++op->reached;
        } else {
          // Stored by index, so the message lists peers in the order given, whichever fails first.
          op->peerErrors[i] = p.ToString() + ": " + st.error().Message();
          // A single refusal over the name marks the whole join, even if the other peers failed
          // for different reasons.
          op->nameTaken = op->nameTaken || Is(st.error(), ErrNameTaken);
        }
        finish();
      });
    }
    finish();
  });
}

}  // namespace nvr::gossip
