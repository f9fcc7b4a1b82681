#include "server/platform/http/json.h"

#include <cmath>
#include <sstream>

#include "server/platform/http/headers.h"

namespace nvr::json {

namespace {

constexpr int kMaxDepth = 512;

std::string htmlSafe(std::string s) {
  // Most texts hold none of these bytes and go back as they are.
  constexpr std::string_view kSpecial = "<>&\xE2";
  size_t i = s.find_first_of(kSpecial);
  if (i == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 32);
  size_t from = 0;
  for (; i != std::string::npos; i = s.find_first_of(kSpecial, from)) {
    out.append(s, from, i - from);
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
    from = i + 1;
  }
  out.append(s, from);
  return out;
}

template <class J>
std::string dump(const J& v) {
  return htmlSafe(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

template <class J>
void reply(http::ResponseWriter& w, const J& v, int status) {
  std::string text;
  try {
    text = dump(v);
  } catch (const std::exception&) {
    // dump with the replace handler does not throw on strings; nothing else can fail.
    text = "null";
  }
  text.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)http::WriteString(w, text);  // a client that went away changes nothing here
}

// Walks the brackets of `text` from `start`, outside strings, calling
// `onBracket` with the depth after each; answers the position of the first
// for which it returns true, npos when none does.
template <class F>
size_t walkBrackets(std::string_view text, size_t start, F onBracket) {
  int depth = 0;
  bool inString = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (onBracket(++depth)) return i;
    } else if (c == ']' || c == '}') {
      if (onBracket(--depth)) return i;
    }
  }
  return std::string_view::npos;
}

bool tooDeep(std::string_view text) {
  return walkBrackets(text, 0, [](int depth) { return depth > kMaxDepth; }) !=
         std::string_view::npos;
}

// Where the object or array that opens at `start` ends (just past its closing
// bracket); npos when it does not close.
size_t containerEnd(std::string_view text, size_t start) {
  size_t close = walkBrackets(text, start, [](int depth) { return depth == 0; });
  return close == std::string_view::npos ? close : close + 1;
}

// The parser's words for a failure without the text it read, which it
// quotes last ("...; last read: '<token>'", "number overflow parsing
// '<number>'") and which may be the start of a password.
std::string parseFailure(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  for (std::string_view quoted : {"; last read: '", " parsing '"}) {
    what = what.substr(0, what.find(quoted));
  }
  return std::string(what);
}

}  // namespace

std::string Dump(const Ordered& v) { return dump(v); }
std::string Dump(const Sorted& v) { return dump(v); }

void Reply(http::ResponseWriter& w, const Ordered& v, int status) { reply(w, v, status); }
void Reply(http::ResponseWriter& w, const Sorted& v, int status) { reply(w, v, status); }

Result<Ordered> Decode(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Fail("EOF");
  if (tooDeep(text)) return Fail("exceeded max depth");
  Ordered v;
  try {
    if (char c = text[start]; c == '{' || c == '[') {
      // An object or array is parsed in place up to its end (errors read as
      // they would over the whole text); the stream below copies the text and
      // reads it a character at a time.
      size_t end = containerEnd(text, start);
      v = Ordered::parse(text.substr(0, end == std::string_view::npos ? text.size() : end));
      return v;
    }
    // operator>> stops after one value; parse() would refuse trailing bytes.
    std::istringstream is{std::string(text)};
    is >> v;
  } catch (const nlohmann::json::exception& e) {
    return Fail(parseFailure(e));
  }
  return v;
}

Result<Ordered> DecodeBody(http::BodyReader& body) {
  auto text = http::ReadAll(body, SIZE_MAX);
  if (!text) return Fail(text.error());
  return Decode(*text);
}

const Ordered* Field(const Ordered& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Ordered* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) {
      found = &it.value();
      break;
    }
    if (found == nullptr && http::EqualFold(it.key(), name)) found = &it.value();
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Ordered Number(double x) {
  if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 9007199254740992.0) {
    return static_cast<int64_t>(x);
  }
  return x;
}

}  // namespace nvr::json
