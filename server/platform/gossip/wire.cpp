/*
 * Turns gossip messages into bytes and back, and authenticates those bytes with a keyed tag. On
 * the way out, Encode writes one message, EncodeCompound can join several, and SealPacket or
 * SealFrame adds the header. On the way in, OpenPacket, or FrameBodyLength and then VerifyFrame,
 * must come before DecodeBody, which checks structure but no tag. EncodeVisitor and decodeOne are
 * two halves of one format: a field added or moved in one must change in the other at the same
 * place. Oversized strings and blobs throw when encoded, while bad input comes back as a failed
 * Result.
 */
#include "server/platform/gossip/wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string_view>

#include "server/platform/core/crypto.h"

namespace nvr::gossip {

Key GossipKey(std::string_view secret) {
  std::string mac = HmacSha256(secret, "gossip");
  Key k{};
  // The digest has to be exactly the 32 raw bytes of SHA-256, since the copy is bounded by mac and
  // not by k.
  std::copy(mac.begin(), mac.end(), k.begin());
  return k;
}

std::string Endpoint::ToString() const {
  // Without the brackets the port would read as one more group of the address.
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

std::string_view StateName(Member::State s) {
  switch (s) {
    case Member::State::Alive:
      return "alive";
    case Member::State::Suspect:
      return "suspect";
    case Member::State::Dead:
      return "dead";
    case Member::State::Left:
      return "left";
  }
  return "unknown";
}

}  // namespace nvr::gossip

namespace nvr::gossip::wire {

const Error ErrAuth = Error::Fixed("authentication failed (different cluster secret?)");

// Written by hand because Member has no equality of its own. The order of the states counts, and
// std::equal with both ends given also finds lists of different length unequal.
bool operator==(const PushPull& a, const PushPull& b) {
  auto same = [](const Member& x, const Member& y) {
    return x.name == y.name && x.ip == y.ip && x.port == y.port && x.meta == y.meta &&
           x.state == y.state && x.incarnation == y.incarnation;
  };
  return a.join == b.join && a.user_state == b.user_state &&
         std::equal(a.states.begin(), a.states.end(), b.states.begin(), b.states.end(), same);
}

namespace {

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    // High byte first: 0x1234 goes out as 12 34. U32 builds on this, so the two share one byte
    // order.
    U8(uint8_t(v >> 8));
    U8(uint8_t(v));
  }
  void U32(uint32_t v) {
    U16(uint16_t(v >> 16));
    U16(uint16_t(v));
  }
  void Str(std::string_view s) {
    // The length has one byte, so 256 would wrap to 0 and the reader would take the text for the
    // next fields. The check runs before anything is written.
    if (s.size() > 255) throw std::length_error("gossip: string over 255 bytes");
    U8(uint8_t(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void Blob(std::span<const uint8_t> b) {
    if (b.size() > 0xffff) throw std::length_error("gossip: field over 65535 bytes");
    U16(uint16_t(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void Addr(const Endpoint& e) {
    if (e.ip.is_v6()) {
      U8(6);
      auto b = e.ip.to_v6().to_bytes();
      out_.insert(out_.end(), b.begin(), b.end());
    } else {
      U8(4);
      auto b = e.ip.to_v4().to_bytes();
      out_.insert(out_.end(), b.begin(), b.end());
    }
    // The port closes each address, which makes 7 bytes for IPv4 (1 + 4 + 2) and 19 for IPv6 (1 +
    // 16 + 2).
    U16(e.port);
  }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads from untrusted bytes: every read checks what remains, and the first
// failure sticks so that callers check once at the end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool Ok() const { return ok_; }
  // Says only that the input is used up. A read can fail at the very end too, so callers need Ok
  // as well.
  bool Done() const { return pos_ == in_.size(); }
  std::span<const uint8_t> Take(size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a huge
    // n. A failed read leaves pos_ where it was.
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  uint8_t U8() {
    auto s = Take(1);
    // The 0 stands in for a failed read; only Ok tells it from a real zero byte.
    return s.empty() ? 0 : s[0];
  }
  uint16_t U16() {
    auto s = Take(2);
    return s.empty() ? 0 : uint16_t(s[0] << 8 | s[1]);
  }
  uint32_t U32() {
    auto s = Take(4);
    // The casts come before the shifts because a uint8_t promotes to a signed int, which a top
    // byte of 0x80 or more would overflow at 24 bits.
    return s.empty() ? 0 : uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3];
  }
  std::string Str() {
    auto s = Take(U8());
    return std::string(s.begin(), s.end());
  }
  Bytes Blob(size_t max) {
    size_t n = U16();
    // Failing before Take makes it return nothing, so an oversized field is never copied, even if
    // its bytes are present.
    if (n > max) ok_ = false;
    auto s = Take(n);
    return Bytes(s.begin(), s.end());
  }
  Endpoint Addr() {
    Endpoint e;
    uint8_t family = U8();
    if (family == 4) {
      boost::asio::ip::address_v4::bytes_type b{};
      auto s = Take(b.size());
      if (!s.empty()) std::copy(s.begin(), s.end(), b.begin());
      e.ip = boost::asio::ip::address_v4(b);
    } else if (family == 6) {
      boost::asio::ip::address_v6::bytes_type b{};
      auto s = Take(b.size());
      if (!s.empty()) std::copy(s.begin(), s.end(), b.begin());
      e.ip = boost::asio::ip::address_v6(b);
    } else {
      // The length of an unknown family is unknown, so nothing after it could be located. The port
      // read below then yields 0.
      ok_ = false;
    }
    e.port = U16();
    return e;
  }
  // For values that have the right size but break a rule of the message, such as a join flag of 2.
  void Fail() { ok_ = false; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct EncodeVisitor {
  // A reference, since Encode passes the visitor as a temporary and takes the bytes from its own
  // Writer afterwards.
  Writer& w;
  void operator()(const Ping& m) {
    w.U8(uint8_t(Type::Ping));
    w.U32(m.seq);
    w.Str(m.target);
    w.Str(m.source);
    w.Addr(m.from);
  }
  void operator()(const IndirectPing& m) {
    w.U8(uint8_t(Type::IndirectPing));
    w.U32(m.seq);
    w.Addr(m.target);
    w.Str(m.target_name);
    w.Str(m.source);
    w.Addr(m.from);
  }
  void operator()(const Ack& m) {
    w.U8(uint8_t(Type::Ack));
    w.U32(m.seq);
  }
  void operator()(const Alive& m) {
    w.U8(uint8_t(Type::Alive));
    w.U32(m.incarnation);
    w.Str(m.name);
    w.Addr(m.addr);
    w.Blob(m.meta);
    w.U8(1);  // protocol
  }
  void operator()(const Suspect& m) { Accusation(Type::Suspect, m.incarnation, m.name, m.from); }
  void operator()(const Dead& m) { Accusation(Type::Dead, m.incarnation, m.name, m.from); }
  void operator()(const User& m) {
    w.U8(uint8_t(Type::User));
    w.Str(m.origin);
    w.Blob(m.data);
  }
  void operator()(const PushPull& m) {
    w.U8(uint8_t(Type::PushPull));
    w.U8(m.join ? 1 : 0);
    w.U16(uint16_t(m.states.size()));
    for (const Member& s : m.states) {
      // The record has no length of its own; the next one starts where this ends. A one-letter
      // name with an IPv4 address and no metadata takes 2 + 7 + 2 + 4 + 1 = 16 bytes.
      w.Str(s.name);
      w.Addr(s.Addr());
      w.Blob(s.meta);
      w.U32(s.incarnation);
      w.U8(uint8_t(s.state));
    }
    w.Blob(m.user_state);
  }
  void operator()(const ErrorMsg& m) {
    w.U8(uint8_t(Type::Error));
    // Cut to what Str accepts, so that a long error text is shortened instead of throwing.
    w.Str(m.message.substr(0, 255));
  }
  void Accusation(Type t, uint32_t inc, const std::string& name, const std::string& from) {
    w.U8(uint8_t(t));
    w.U32(inc);
    w.Str(name);
    w.Str(from);
  }
};

// Expects the type byte to be consumed already. Fields are read without checks between them,
// because a failed Reader only hands out zeros and empties; the one check after the switch then
// discards the message. Bytes left over are for decodeMessage to refuse.
Result<Message> decodeOne(Reader& r, Type t) {
  Message out;
  switch (t) {
    case Type::Ping: {
      Ping m;
      m.seq = r.U32();
      m.target = r.Str();
      m.source = r.Str();
      m.from = r.Addr();
      out = std::move(m);
      break;
    }
    case Type::IndirectPing: {
      IndirectPing m;
      m.seq = r.U32();
      m.target = r.Addr();
      m.target_name = r.Str();
      m.source = r.Str();
      m.from = r.Addr();
      out = std::move(m);
      break;
    }
    case Type::Ack:
      out = Ack{r.U32()};
      break;
    case Type::Alive: {
      Alive m;
      m.incarnation = r.U32();
      m.name = r.Str();
      m.addr = r.Addr();
      m.meta = r.Blob(kMaxMeta);
      if (r.U8() != 1) r.Fail();
      out = std::move(m);
      break;
    }
    case Type::Suspect:
    case Type::Dead: {
      uint32_t inc = r.U32();
      std::string name = r.Str();
      std::string from = r.Str();
      if (t == Type::Suspect) {
        out = Suspect{inc, std::move(name), std::move(from)};
      } else {
        out = Dead{inc, std::move(name), std::move(from)};
      }
      break;
    }
    case Type::User: {
      User m;
      m.origin = r.Str();
      m.data = r.Blob(0xffff);
      out = std::move(m);
      break;
    }
    case Type::PushPull: {
      PushPull m;
      uint8_t join = r.U8();
      if (join > 1) r.Fail();
      m.join = join == 1;
      size_t n = r.U16();
      if (n > kMaxPushPullStates) return Fail("push-pull of more than 4096 members");
      // Stopping at the first failure matters: a short body that claims 4096 members would
      // otherwise add thousands of empty ones.
      for (size_t i = 0; i < n && r.Ok(); ++i) {
        Member s;
        s.name = r.Str();
        Endpoint e = r.Addr();
        s.ip = e.ip;
        s.port = e.port;
        s.meta = r.Blob(kMaxMeta);
        s.incarnation = r.U32();
        uint8_t state = r.U8();
        if (state > uint8_t(Member::State::Left)) r.Fail();
        // An out-of-range state is cast as well, but the reader has failed by then and the message
        // is never returned.
        s.state = Member::State(state);
        m.states.push_back(std::move(s));
      }
      m.user_state = r.Blob(0xffff);
      out = std::move(m);
      break;
    }
    case Type::Error:
      out = ErrorMsg{r.Str()};
      break;
    default:
      return Fail(fmt::format("unknown message type {}", int(t)));
  }
  if (!r.Ok()) return Fail(fmt::format("truncated or invalid message of type {}", int(t)));
  return out;
}

Result<Message> decodeMessage(std::span<const uint8_t> b) {
  Reader r(b);
  auto t = Type(r.U8());
  // U8 gives 0 for an empty input, so this tells it from a real type byte of 0.
  if (!r.Ok()) return Fail("empty message");
  // Refused here so that decoding never goes deeper than one level.
  if (t == Type::Compound) return Fail("nested compound");
  auto m = decodeOne(r, t);
  if (m && !r.Done()) return Fail("trailing bytes after message");
  return m;
}

std::string_view chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The first 16 bytes of HMAC-SHA256(key, domain ‖ body).
std::array<uint8_t, kTagSize> tag(const Key& key, std::span<const uint8_t> domain,
                                  std::span<const uint8_t> body) {
  std::string data;
  data.reserve(domain.size() + body.size());
  data.append(chars(domain));
  data.append(chars(body));
  std::string mac = HmacSha256(chars(key), data);
  std::array<uint8_t, kTagSize> t{};
  // Keeps 16 of the 32 digest bytes.
  std::copy_n(mac.begin(), kTagSize, t.begin());
  return t;
}

bool sameTag(std::span<const uint8_t> got, const std::array<uint8_t, kTagSize>& want) {
  // The size goes first because the comparison reads kTagSize bytes. CRYPTO_memcmp takes the same
  // time wherever the bytes differ, so timing does not tell how much of a tag was right.
  return got.size() == kTagSize && CRYPTO_memcmp(got.data(), want.data(), kTagSize) == 0;
}

// Packets and frames share one key; this byte, against 0x02 for frames, keeps a tag made for one
// from verifying as the other.
constexpr uint8_t kPacketDomain[] = {0x01};

}  // namespace

Bytes Encode(const Message& m) {
  Writer w;
  std::visit(EncodeVisitor{w}, m);
  return w.Take();
}

// All lengths come before all parts: two Acks of 5 bytes each give 2 + 2 × 2 + 10 = 16 bytes.
// Keeping the total within a datagram is up to the caller.
Bytes EncodeCompound(std::span<const Bytes> parts) {
  if (parts.size() > 255) throw std::length_error("gossip: compound of more than 255 parts");
  Writer w;
  w.U8(uint8_t(Type::Compound));
  w.U8(uint8_t(parts.size()));
  for (const Bytes& p : parts) w.U16(uint16_t(p.size()));
  Bytes out = w.Take();
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// All or nothing: one bad part discards the messages decoded before it.
Result<std::vector<Message>> DecodeBody(std::span<const uint8_t> body) {
  std::vector<Message> out;
  if (body.empty() || Type(body[0]) != Type::Compound) {
    auto m = decodeMessage(body);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
    return out;
  }
  Reader r(body.subspan(1));
  size_t n = r.U8();
  std::vector<size_t> lengths;
  // The count is one byte, so even a header cut short costs at most 255 zero entries before the
  // check below.
  for (size_t i = 0; i < n; ++i) lengths.push_back(r.U16());
  if (!r.Ok()) return Fail("truncated compound header");
  for (size_t len : lengths) {
    auto part = r.Take(len);
    if (!r.Ok()) return Fail("compound part longer than the packet");
    auto m = decodeMessage(part);
    if (!m) return Fail(Wrap("compound part", m.error()));
    out.push_back(std::move(*m));
  }
  if (!r.Done()) return Fail("trailing bytes after compound");
  return out;
}

// Sets no limit itself: a body over 1383 bytes (1400 - 17) is sealed, but OpenPacket refuses the
// result.
Bytes SealPacket(const Key& key, std::span<const uint8_t> body) {
  Bytes out;
  out.reserve(kHeaderSize + body.size());
  out.push_back(kVersion);
  auto t = tag(key, kPacketDomain, body);
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The returned span points into the datagram, which must outlive it. A datagram of just the header
// can verify and gives an empty body, which DecodeBody then refuses.
Result<std::span<const uint8_t>> OpenPacket(const Key& key, std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeaderSize || datagram.size() > kMaxDatagram || datagram[0] != kVersion) {
    return Fail(ErrAuth);
  }
  auto body = datagram.subspan(kHeaderSize);
  if (!sameTag(datagram.subspan(1, kTagSize), tag(key, kPacketDomain, body))) return Fail(ErrAuth);
  return body;
}

Bytes SealFrame(const Key& key, std::span<const uint8_t> body) {
  if (body.size() > kMaxFrameBody) throw std::length_error("gossip: frame over 4 MiB");
  Writer w;
  w.U32(uint32_t(body.size()));
  Bytes out = w.Take();
  // The tag covers the length exactly as sent: for a body of 5 bytes the domain is 02 00 00 00 05.
  uint8_t domain[5] = {0x02, out[0], out[1], out[2], out[3]};
  auto t = tag(key, domain, body);
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The length is not authenticated yet when this runs, so the limit bounds how much a caller reads
// before VerifyFrame can judge it.
Result<size_t> FrameBodyLength(std::span<const uint8_t> header) {
  Reader r(header);
  size_t n = r.U32();
  if (!r.Ok() || header.size() != kFrameHeaderSize) return Fail("short frame header");
  if (n > kMaxFrameBody) return Fail(fmt::format("frame of {} bytes, over the limit of 4 MiB", n));
  return n;
}

Status VerifyFrame(const Key& key, std::span<const uint8_t> header, std::span<const uint8_t> body) {
  if (header.size() != kFrameHeaderSize) return Fail(ErrAuth);
  uint8_t domain[5] = {0x02, header[0], header[1], header[2], header[3]};
  if (!sameTag(header.subspan(4, kTagSize), tag(key, domain, body))) return Fail(ErrAuth);
  return Ok();
}

}  // namespace nvr::gossip::wire
