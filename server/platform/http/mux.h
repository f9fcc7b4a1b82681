#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/platform/http/response.h"

namespace nvr::http {

// A request router with the semantics of Go 1.22's ServeMux for the patterns
// "[METHOD ]/seg/{name}/{rest...}": the most specific matching pattern wins (a
// literal beats a wildcard, a method beats none, HEAD beats GET for HEAD; GET
// serves HEAD), overlapping patterns are refused at registration, a path that
// matches only under other methods gets 405 with Allow, and an unclean path
// gets 301 to its cleaned form.
class Mux {
 public:
  // Throws std::invalid_argument on bad syntax or a conflict.
  void Handle(std::string_view pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;

  // The registered patterns, in registration order.
  std::vector<std::string> Patterns() const;

  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wild = false;
    bool multi = false;  // {name...}: the rest of the path, possibly empty
  };
  struct Pattern {
    std::string source;
    std::string method;  // "" = any
    std::vector<Segment> segments;
    Handler handler;
  };

 private:
  std::vector<Pattern> patterns_;
};

// path.Clean plus the trailing-slash rule of the router: "/a//b/./c/.." -> "/a/b/".
std::string CleanPath(std::string_view p);

}  // namespace nvr::http
