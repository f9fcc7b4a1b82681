/*
 * Hashes a camera id and a member name into one 64-bit score and scans the members once for the
 * highest. Nothing is kept between calls, so changing any hash step would change which member owns
 * a camera.
 */
#include "server/internal/cluster/rendezvous.h"

namespace nvr::cluster {

namespace {

constexpr uint64_t kFNVOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

// Takes the running hash as h, so a second call continues the first as if both byte runs were one.
uint64_t fnv1a(uint64_t h, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    h ^= b;
    h *= kFNVPrime;
  }
  return h;
}

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

uint64_t RendezvousScore(const models::UUID& cameraID, std::string_view memberName) {
  uint64_t h = fnv1a(kFNVOffsetBasis, cameraID.Bytes());
  h = fnv1a(h, std::span(reinterpret_cast<const uint8_t*>(memberName.data()), memberName.size()));
  return mix64(h);
}

// The result points into the storage behind `members` and must not outlive it.
const Member* AssignMember(std::span<const Member> members, const models::UUID& cameraID) {
  const Member* winner = nullptr;
  uint64_t best = 0;
  for (const Member& m : members) {
    uint64_t score = RendezvousScore(cameraID, m.Name);
    // The null check lets the first member win even with a score of 0, which would not beat the
    // starting value of best.
    if (!winner || score > best || (score == best && m.Name < winner->Name)) {
      winner = &m;
      best = score;
    }
  }
  return winner;
}

}  // namespace nvr::cluster
