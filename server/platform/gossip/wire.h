#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/gossip/types.h"

// The packet format: every integer big-endian; a str is a u8 length and its
// bytes, a bytes field a u16 length and its bytes, an addr a u8 family (4 or
// 6) and 4 or 16 bytes.
namespace nvr::gossip::wire {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kHeaderSize = 1 + kTagSize;
inline constexpr size_t kMaxDatagram = 1400;  // below a LAN MTU: no IP fragmentation
inline constexpr size_t kMaxBody = kMaxDatagram - kHeaderSize;
inline constexpr size_t kFrameHeaderSize = 4 + kTagSize;
inline constexpr size_t kMaxFrameBody = 4u << 20;
inline constexpr size_t kMaxMeta = 512;
inline constexpr size_t kMaxPushPullStates = 4096;

enum class Type : uint8_t {
  Ping = 1,
  IndirectPing = 2,
  Ack = 3,
  Alive = 5,
  Suspect = 6,
  Dead = 7,
  User = 8,
  Compound = 9,
  PushPull = 10,
  Error = 11,
};

struct Ping {
  uint32_t seq = 0;
  std::string target;  // a node that is not `target` does not answer
  std::string source;
  Endpoint from;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct IndirectPing {
  uint32_t seq = 0;
  Endpoint target;
  std::string target_name;
  std::string source;
  Endpoint from;
  friend bool operator==(const IndirectPing&, const IndirectPing&) = default;
};
struct Ack {
  uint32_t seq = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Alive {
  uint32_t incarnation = 0;
  std::string name;
  Endpoint addr;
  Bytes meta;
  friend bool operator==(const Alive&, const Alive&) = default;
};
struct Suspect {
  uint32_t incarnation = 0;
  std::string name;
  std::string from;
  friend bool operator==(const Suspect&, const Suspect&) = default;
};
// from == name: a graceful leave.
struct Dead {
  uint32_t incarnation = 0;
  std::string name;
  std::string from;
  friend bool operator==(const Dead&, const Dead&) = default;
};
// Passed on by every member that hears it; `origin` and the content tell
// repeats apart.
struct User {
  std::string origin;
  Bytes data;
  friend bool operator==(const User&, const User&) = default;
};
struct PushPull {
  bool join = false;
  std::vector<Member> states;  // the sender's own record first
  Bytes user_state;
  friend bool operator==(const PushPull& a, const PushPull& b);
};
struct ErrorMsg {
  std::string message;
  friend bool operator==(const ErrorMsg&, const ErrorMsg&) = default;
};

using Message =
    std::variant<Ping, IndirectPing, Ack, Alive, Suspect, Dead, User, PushPull, ErrorMsg>;

// One message, type byte first. Fields over their wire limits are a fault of
// the caller (names over 255 bytes are refused at Create).
Bytes Encode(const Message& m);

// Several encoded messages as one COMPOUND body (at most 255 parts).
Bytes EncodeCompound(std::span<const Bytes> parts);

// A body: one message, or the messages of a COMPOUND. Every length is checked
// against what remains; unknown types, trailing bytes, nested compounds,
// metadata over 512 bytes and push-pulls over 4096 members are errors.
Result<std::vector<Message>> DecodeBody(std::span<const uint8_t> body);

// Datagram: version | tag | body, the tag over 0x01 ‖ body.
Bytes SealPacket(const Key& key, std::span<const uint8_t> body);
// The body of an authentic datagram; nothing of it is parsed before the tag
// has verified. The error is ErrAuth for a bad tag.
Result<std::span<const uint8_t>> OpenPacket(const Key& key, std::span<const uint8_t> datagram);

// Stream frame: u32 length | tag | body, the tag over 0x02 ‖ u32 length ‖ body.
Bytes SealFrame(const Key& key, std::span<const uint8_t> body);
// The body length announced by a frame header (kFrameHeaderSize bytes),
// refused over kMaxFrameBody.
Result<size_t> FrameBodyLength(std::span<const uint8_t> header);
// `header` as read, then the body: ErrAuth when the tag does not verify.
Status VerifyFrame(const Key& key, std::span<const uint8_t> header, std::span<const uint8_t> body);

extern const Error ErrAuth;

}  // namespace nvr::gossip::wire
