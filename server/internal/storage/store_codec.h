#pragma once

// Helpers shared by the store files: JSON columns, instants bound for nvr_ts()
// comparisons, and single-row reads.

#include <optional>
#include <string>
#include <string_view>

#include "server/internal/storage/store.h"

namespace nvr::storage {

// The JSON text of a value; an absent optional is "null".
template <class T>
Result<std::string> marshalJSON(const T& v) {
  try {
    models::Json j;
    models::detail::Write(j, v);
    return j.dump();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Decodes a JSON column; null gives the empty value (an absent optional, an
// empty list).
template <class T>
Result<T> unmarshalJSON(std::string_view text) {
  try {
    models::Json j = models::Json::parse(text);
    T v{};
    if (!j.is_null()) models::detail::Read(j, v);
    return v;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// The instant as nvr_ts() gives it for a stored text.
inline int64_t instantArg(Time t) { return int64_t(t.time_since_epoch().count()); }

// Reads the first row of a query with `read`; none when the query yields no
// row. Database errors and reader errors are returned as they are.
template <class Reader>
Result<std::optional<ReadType<Reader>>> queryOne(const Context& ctx, Querier& q, Reader&& read,
                                                 std::string_view query, const Args& args = {}) {
  std::optional<Result<ReadType<Reader>>> row;
  Status s = q.QueryRow(ctx, query, args, [&](const Row& r) {
    row.emplace(read(r));
    return Ok();
  });
  if (!s) {
    if (Is(s.error(), ErrNoRows)) return std::optional<ReadType<Reader>>();
    return Fail(s.error());
  }
  if (!*row) return Fail(row->error());
  return std::optional<ReadType<Reader>>(std::move(**row));
}

}  // namespace nvr::storage
