#pragma once

// Bounds on the JSON that the node takes from outside (peers, analyzers,
// stored rows written before the bounds existed). nlohmann's parser and
// destructor walk a value iteratively, but dump(), copies and comparisons
// recurse once per level of nesting: whatever is kept, copied or served is
// first held to a depth that any thread's stack takes.

#include <cstddef>
#include <string_view>

#include "server/pkg/models/json.h"
#include "server/platform/core/error.h"

namespace nvr::models {

struct JSONBounds {
  size_t maxBytes = 0;
  int maxDepth = 0;  // levels of nesting: a scalar is 0, [] and {} are 1
};

// Raw JSON embedded in a record (incident media, analysis verdicts).
inline constexpr JSONBounds kRawJSONBounds{.maxBytes = 64 * 1024, .maxDepth = 32};
// Whole documents from a peer (replies, replicated payloads, gossip notices):
// as deep as a client's request body may be.
inline constexpr int kMaxDocumentDepth = 512;

// Text that is not one JSON value.
extern const Error ErrNotJSON;

// Refuses text longer than the bounds ("json larger than N bytes"), nested
// deeper ("json nested deeper than N levels") or that is not one JSON value
// (ErrNotJSON, "invalid json"), without building a tree.
Status CheckJSON(std::string_view text, JSONBounds b);

// The value of text that CheckJSON accepts.
template <class J = Json>
Result<J> ParseJSON(std::string_view text, JSONBounds b) {
  if (Status st = CheckJSON(text, b); !st) return Fail(st.error());
  return J::parse(text);
}

// A peer's document, whose size its reader bounds: nested deeper than
// kMaxDocumentDepth, or not JSON, it reads as discarded, as
// parse(text, nullptr, false) gives.
template <class J = Json>
J ParseDocument(std::string_view text) {
  if (!CheckJSON(text, {.maxBytes = text.size(), .maxDepth = kMaxDocumentDepth})) {
    return J(J::value_t::discarded);
  }
  return J::parse(text, nullptr, /*allow_exceptions=*/false);
}

// How deeply the value nests, counted without recursion.
int Depth(const Json& v);

// Stored text as a value, leaving out every array or object that lies deeper
// than maxDepth (with its key); text that is not JSON reads as null.
Json ParseTrimmed(std::string_view text, int maxDepth);

}  // namespace nvr::models
