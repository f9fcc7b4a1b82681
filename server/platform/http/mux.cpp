/*
 * Routes a request to a handler by method and path. Handle parses a pattern into segments and
 * refuses it when compare finds it equivalent to, or overlapping with, one already registered.
 * ServeHTTP redirects an unclean path, splits and decodes a clean one, and tries the patterns in
 * turn, replacing its current choice when compare rates the newcomer more specific. Literals and
 * request segments are both decoded one segment at a time, so they compare in the same form.
 * patterns_ has no lock and ServeHTTP holds a pointer into it, so registration has to end before
 * serving begins.
 */
#include "server/platform/http/mux.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace nvr::http {

namespace {

using Segment = Mux::Segment;
using Pattern = Mux::Pattern;

enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two parts of a pattern into one for both. Opposite directions give
// Overlaps: "/a/{x}" against "/{y}/b" is MoreSpecific, then MoreGeneral, because both match "/a/b"
// and neither contains the other.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent: return r2;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      return r2;
  }
  return Rel::Disjoint;
}

// The multi tests come first because parse sets wild on a multi segment too.
Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::Equivalent;
  if (a.multi) return Rel::MoreGeneral;
  if (b.multi) return Rel::MoreSpecific;
  if (a.wild && b.wild) return Rel::Equivalent;
  if (a.wild) return Rel::MoreGeneral;
  if (b.wild) return Rel::MoreSpecific;
  return a.text == b.text ? Rel::Equivalent : Rel::Disjoint;
}

bool endsMulti(const Pattern& p) { return !p.segments.empty() && p.segments.back().multi; }

Rel comparePaths(const Pattern& p1, const Pattern& p2) {
  if (p1.segments.size() != p2.segments.size() && !endsMulti(p1) && !endsMulti(p2)) {
    return Rel::Disjoint;
  }
  Rel rel = Rel::Equivalent;
  size_t i = 0;
  for (; i < p1.segments.size() && i < p2.segments.size(); ++i) {
    rel = combine(rel, compareSegments(p1.segments[i], p2.segments[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (i == p1.segments.size() && i == p2.segments.size()) return rel;
  // A multi wildcard also matches zero segments, so "/a/{x...}" covers "/a".
  if (i == p1.segments.size() && endsMulti(p2) && i + 1 == p2.segments.size()) {
    return combine(rel, Rel::MoreSpecific);
  }
  if (i == p2.segments.size() && endsMulti(p1) && i + 1 == p1.segments.size()) {
    return combine(rel, Rel::MoreGeneral);
  }
  return Rel::Disjoint;
}

// GET counts as more general than HEAD because methodMatches lets a GET pattern serve HEAD as
// well.
Rel compareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::Equivalent;
  if (p1.method.empty()) return Rel::MoreGeneral;
  if (p2.method.empty()) return Rel::MoreSpecific;
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::MoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

// Gives p1's relation to p2. "GET /a/{x}" against "/a/b" has the narrower method but the wider
// path, so it comes out as Overlaps and Handle refuses the pair.
Rel compare(const Pattern& p1, const Pattern& p2) {
  Rel m = compareMethods(p1, p2);
  if (m == Rel::Disjoint) return m;
  return combine(m, comparePaths(p1, p2));
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    // The cast is needed: isalnum on a negative char is undefined behaviour.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(n[0]));
}

// "GET /a/{id}" becomes the method GET, the literal "a" and the wildcard "id"; a trailing slash
// adds an empty literal segment.
Pattern parse(std::string_view src) {
  auto bad = [&](std::string_view why) {
    return std::invalid_argument("parsing \"" + std::string(src) + "\": " + std::string(why));
  };
  Pattern p;
  p.source = std::string(src);
  std::string_view rest = src;
  size_t sp = rest.find(' ');
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
    for (char c : p.method) {
      if (!(c >= 'A' && c <= 'Z')) throw bad("bad method");
    }
  }
  if (rest.empty() || rest[0] != '/') throw bad("path must begin with '/'");
  std::set<std::string> names;
  rest.remove_prefix(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Segment s;
    if (!seg.empty() && seg.front() == '{') {
      if (seg.back() != '}') throw bad("bad wildcard segment");
      // The segment starts with '{' and ends with '}', so it has at least two characters and the
      // subtraction cannot wrap.
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.ends_with("...")) {
        // pathMatches returns at a multi segment, so whatever followed it would go unchecked.
        if (slash != std::string_view::npos) throw bad("{...} wildcard not at end");
        name.remove_suffix(3);
        s.multi = true;
      }
      if (!validName(name)) throw bad("bad wildcard name");
      if (!names.insert(std::string(name)).second) throw bad("duplicate wildcard name");
      s.wild = true;
      s.text = std::string(name);
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) throw bad("bad wildcard segment");
      auto decoded = PathUnescape(seg);
      if (!decoded) throw bad("bad escape");
      s.text = std::move(*decoded);
    }
    p.segments.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

bool methodMatches(const Pattern& p, std::string_view method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

// Fills `values` with the wildcard bindings when `p` matches the split path.
bool pathMatches(const Pattern& p, const std::vector<std::string>& segs,
                 std::vector<std::pair<std::string, std::string>>& values) {
  // ServeHTTP reuses one vector for all patterns, and a failed match can leave bindings behind.
  values.clear();
  size_t i = 0;
  for (const Segment& s : p.segments) {
    // "/a/{x...}" binds x to "b/c" for "/a/b/c", and to an empty string for both "/a" and "/a/".
    if (s.multi) {
      std::string restPath;
      for (size_t j = i; j < segs.size(); ++j) {
        if (j > i) restPath.push_back('/');
        restPath += segs[j];
      }
      values.emplace_back(s.text, std::move(restPath));
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.wild) {
      // So "/a/{x}" does not match "/a/", whose last segment is empty.
      if (segs[i].empty()) return false;
      values.emplace_back(s.text, segs[i]);
    } else if (s.text != segs[i]) {
      return false;
    }
    ++i;
  }
  return i == segs.size();
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    std::string_view seg = p.substr(pos, slash == std::string_view::npos ? std::string_view::npos
                                                                         : slash - pos);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string clean;
  for (auto seg : out) {
    clean.push_back('/');
    clean += seg;
  }
  if (clean.empty()) clean = "/";
  // path.Clean drops a trailing slash; the router keeps it.
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

void Mux::Handle(std::string_view pattern, Handler h) {
  if (!h) throw std::invalid_argument("nil handler");
  Pattern p = parse(pattern);
  for (const Pattern& q : patterns_) {
    Rel r = compare(p, q);
    if (r == Rel::Equivalent || r == Rel::Overlaps) {
      throw std::invalid_argument("pattern \"" + p.source + "\" conflicts with pattern \"" +
                                  q.source + "\"");
    }
  }
  // The handler is attached only after the conflict check; a throw above leaves patterns_ as it
  // was.
  p.handler = std::move(h);
  patterns_.push_back(std::move(p));
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& p : patterns_) out.push_back(p.source);
  return out;
}

// The handler keeps a bare pointer to this Mux, which must outlive it.
Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string_view raw = r.RawPath();
  std::string clean = CleanPath(raw);
  if (clean != raw) {
    std::string target = clean;
    if (!r.RawQuery().empty()) target += "?" + std::string(r.RawQuery());
    Redirect(w, r, target, 301);
    return;
  }
  // Split the escaped path, then decode each segment: "%2F" stays inside one.
  std::vector<std::string> segs;
  // raw equals its cleaned form here, so it starts with '/' and substr(1) is in range.
  std::string_view rest = raw.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    auto seg = PathUnescape(rest.substr(0, slash));
    if (!seg) return WriteError(w, "400 Bad Request", 400);
    segs.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  const Pattern* best = nullptr;
  std::vector<std::pair<std::string, std::string>> values, bestValues;
  std::set<std::string> allowed;
  for (const Pattern& p : patterns_) {
    if (!pathMatches(p, segs, values)) continue;
    if (!methodMatches(p, r.Method())) {
      // p.method is not empty here, since a pattern without a method matches every method.
      allowed.insert(p.method);
      if (p.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (best == nullptr || compare(p, *best) == Rel::MoreSpecific) {
      best = &p;
      // Copied, because the next pathMatches call clears values.
      bestValues = values;
    }
  }
  if (best != nullptr) {
    for (auto& [k, v] : bestValues) r.SetPathValue(k, v);
    best->handler(w, r);
    return;
  }
  // Reached when no pattern fits both path and method. The set is sorted and free of duplicates: a
  // GET and a POST pattern give "GET, HEAD, POST".
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    WriteError(w, "Method Not Allowed", 405);
    return;
  }
  NotFound(w, r);
}

}  // namespace nvr::http
