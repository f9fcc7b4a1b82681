/*
 * Turns an uploaded list of cameras into stored ones. importCameras reads the body as CSV, as a
 * form holding a CSV file or as JSON, and brings each of these to the same list of entries. Text
 * that cannot be parsed refuses the whole request before anything is stored, while a bad entry
 * only adds an error and the rest go on. An accepted entry is stored through replicateCreate first
 * and handed to reconcile after. Two sets of known URLs and ONVIF addresses catch repeats, both of
 * stored cameras and within the list.
 */
#include "server/internal/api/cameras/camera_import.h"

#include <fmt/format.h>

#include <unordered_set>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/api/cameras/discovery_endpoints.h"
#include "server/internal/discovery/camera.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/clock.h"
#include "server/platform/http/json.h"

namespace nvr::api {

using models::Camera;
using models::CameraStream;
using models::Json;
using models::detail::Reader;
using models::detail::Writer;

void from_json(const Json& j, importEntry& v) {
  Reader{j}("name", v.Name)("rtsp_url", v.RTSPURL)("sub_stream_url", v.SubStreamURL)(
      "onvif_address", v.ONVIFAddress)("rtsp_username", v.RTSPUsername)("rtsp_password",
                                                                        v.RTSPPassword);
}

void to_json(Json& j, const importError& v) { Writer{j}("line", v.Line)("error", v.Error); }

void to_json(Json& j, const importResult& v) {
  Writer w{j};
  w("added", v.Added)("skipped", v.Skipped).OmitEmpty("errors", v.Errors);
  // Cameras is set by the first success, so an import in which each entry was skipped answers with
  // null and not with an empty list.
  if (v.Cameras) {
    w("cameras", *v.Cameras);
  } else {
    j["cameras"] = nullptr;
  }
}

// One pass with i as the cursor: each turn of the outer loop skips a blank line or reads one
// record, and line counts the line feeds passed so far, for the messages. A line made of blanks
// alone is not skipped but gives a record with one empty field.
Result<std::vector<std::vector<std::string>>> readCSVRecords(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  size_t i = 0, line = 1;
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("parse error on line {}: {}", line, why));
  };
  while (i < text.size()) {
    // A blank line is no record.
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      i += text[i] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    std::vector<std::string> rec;
    // An open quote runs to the end of the text, so that error names the line where the record
    // began instead of the last one.
    size_t recordLine = line;
    for (;;) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      std::string field;
      if (i < text.size() && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= text.size()) {
            line = recordLine;
            return fail("extraneous or missing \" in quoted-field");
          }
          char c = text[i++];
          if (c == '"') {
            if (i < text.size() && text[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            break;
          }
          if (c == '\r' && i < text.size() && text[i] == '\n') continue;  // CRLF inside: LF
          if (c == '\n') ++line;
          field += c;
        }
        // Nothing but a comma, a line end or the end of the text may follow the closing quote;
        // even a blank there is an error.
        if (i < text.size() && text[i] != ',' && text[i] != '\n' &&
            !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') &&
            !(text[i] == '\r' && i + 1 == text.size())) {
          return fail("extraneous or missing \" in quoted-field");
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n') {
          if (text[i] == '"') return fail("bare \" in non-quoted-field");
          if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) {
            ++i;
            continue;
          }
          field += text[i++];
        }
      }
      // The field is stored even when it is empty, so "a,b," gives three fields.
      rec.push_back(std::move(field));
      if (i < text.size() && text[i] == '\r') ++i;
      if (i >= text.size()) break;
      if (text[i] == '\n') {
        ++i;
        ++line;
        break;
      }
      ++i;  // ','
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// First each key gets the index of its column, then each row is read through that map. The header
// rtsp_url,name sets columns[0] to 1 and columns[1] to 0, so the second field of a row becomes the
// name. A row too short for a column leaves that field empty.
Result<std::vector<importEntry>> parseCSV(std::string_view text) {
  auto records = readCSVRecords(text);
  if (!records) return Fail(Wrap("parse CSV", records.error()));
  std::vector<importEntry> out;
  if (records->empty()) return out;
  using field = std::string importEntry::*;
  // The order matters: without a header the first four keys are filled by index.
  constexpr std::pair<std::string_view, field> keys[] = {
      {"name", &importEntry::Name},
      {"rtsp_url", &importEntry::RTSPURL},
      {"sub_stream_url", &importEntry::SubStreamURL},
      {"onvif_address", &importEntry::ONVIFAddress},
      {"rtsp_username", &importEntry::RTSPUsername},
      {"rtsp_password", &importEntry::RTSPPassword},
  };
  const auto& first = records->front();
  std::optional<size_t> columns[std::size(keys)];  // by key
  bool header = false;
  for (const auto& f : first) {
    std::string k = AsciiLower(TrimSpace(f));
    if (k == "name" || k == "rtsp_url") header = true;
  }
  if (header) {
    for (size_t c = 0; c < first.size(); ++c) {
      std::string k = AsciiLower(TrimSpace(first[c]));
      for (size_t i = 0; i < std::size(keys); ++i) {
        if (keys[i].first == k) columns[i] = c;  // a later column of the same name wins
      }
    }
  } else {
    // Without a header the width of the first row decides for all rows whether the sub stream and
    // ONVIF columns are read. User name and password have no fixed place and need a header.
    columns[0] = 0;
    columns[1] = 1;
    if (first.size() > 2) columns[2] = 2;
    if (first.size() > 3) columns[3] = 3;
  }
  for (size_t r = header ? 1 : 0; r < records->size(); ++r) {
    const auto& rec = (*records)[r];
    importEntry e;
    for (size_t i = 0; i < std::size(keys); ++i) {
      if (columns[i] && *columns[i] < rec.size()) e.*keys[i].second = TrimSpace(rec[*columns[i]]);
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The value of parameter `name` in a header value like `multipart/form-data; boundary=x`.
std::string headerParam(std::string_view value, std::string_view name) {
  // What stands before the first semicolon is the value itself and no parameter. The name asked
  // for must be in lower case, since the keys are lowered before the comparison.
  size_t i = value.find(';');
  while (i != std::string_view::npos) {
    std::string_view rest = value.substr(i + 1);
    size_t end = rest.find(';');
    std::string_view param = rest.substr(0, end);
    if (auto eq = param.find('='); eq != std::string_view::npos) {
      std::string key = AsciiLower(TrimSpace(param.substr(0, eq)));
      std::string v(TrimSpace(param.substr(eq + 1)));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (key == name) return v;
    }
    // end counts from the start of rest, which is i + 1 in value: in form-data; name="file";
    // filename="x" the first semicolon is at 9, end is 12, and the next semicolon is at 9 + 1 + 12
    // = 22.
    i = end == std::string_view::npos ? end : i + 1 + end;
  }
  return "";
}

}  // namespace

Result<std::string> multipartField(std::string_view contentType, std::string_view body,
                                   std::string_view fieldName) {
  std::string boundary = headerParam(contentType, "boundary");
  if (boundary.empty()) return Fail("no multipart boundary");
  const std::string delim = "--" + boundary;
  size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    size_t start = at + delim.size();
    if (body.substr(start, 2) == "--") break;  // the closing delimiter
    size_t headersEnd = body.find("\r\n\r\n", start);
    if (headersEnd == std::string_view::npos) break;
    std::string_view headers = body.substr(start, headersEnd - start);
    size_t contentStart = headersEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for along with
    // it and left out of the content. A part with no delimiter after it is not returned, so a body
    // cut short there fails instead of giving half a file.
    size_t next = body.find("\r\n" + delim, contentStart);
    if (next == std::string_view::npos) break;
    // The block starts with the line break that ends the delimiter line, so the first header seen
    // is empty and is passed over.
    for (size_t l = 0; l < headers.size();) {
      size_t e = headers.find("\r\n", l);
      std::string_view h = headers.substr(l, e == std::string_view::npos ? e : e - l);
      if (AsciiLower(h).starts_with("content-disposition:") &&
          headerParam(h, "name") == fieldName) {
        return std::string(body.substr(contentStart, next - contentStart));
      }
      if (e == std::string_view::npos) break;
      l = e + 2;
    }
    at = next + 2;
  }
  return Fail(Errorf("no field {}", fieldName));
}

void discoveryHandlers::importCameras(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kAddBodyLimit);
  std::string contentType = r.Header("Content-Type");
  std::vector<importEntry> entries;
  if (contentType.starts_with("text/csv") || contentType.starts_with("multipart/form-data")) {
    auto body = http::ReadAll(r.Body(), kAddBodyLimit);
    std::string csv;
    if (contentType.starts_with("multipart/form-data")) {
      auto file = body ? multipartField(contentType, *body, "file")
                       : Result<std::string>(Fail(body.error()));
      if (!file) return error(w, "file field required", 400);
      csv = std::move(*file);
    } else {
      if (!body) return error(w, Wrap("parse CSV", body.error()), 400);
      csv = std::move(*body);
    }
    auto parsed = parseCSV(csv);
    if (!parsed) return error(w, parsed.error(), 400);
    entries = std::move(*parsed);
  } else {
    auto v = nvr::json::DecodeBody(r.Body());
    if (!v) return (void)bodyReadFailed(w, v.error());
    try {
      // A null leaves the list empty and so ends in the reply for no cameras; an object in place
      // of the list throws and is answered with 400.
      if (!v->is_null()) v->get_to(entries);
    } catch (const nlohmann::json::exception& e) {
      return error(w, e.what(), 400);
    }
  }
  if (entries.empty()) return error(w, "no cameras to import", 400);

  auto stored = store_.ListCameras(r.Ctx());
  if (!stored) return internalError(w, "import", Wrap("list cameras", stored.error()));
  std::unordered_set<std::string> urls, addrs;
  for (const auto& c : stored->value_or(std::vector<Camera>{})) {
    if (std::string u = c.MainStreamURL(); !u.empty()) urls.insert(u);
    if (!c.ONVIFAddress.empty()) addrs.insert(c.ONVIFAddress);
  }

  importResult res;
  for (size_t i = 0; i < entries.size(); ++i) {
    importEntry& e = entries[i];
    // This counts entries, not lines of text: with a header, the camera on the second line is
    // number 1.
    int line = static_cast<int>(i + 1);
    if (TrimSpace(e.Name).empty()) {
      res.Errors.push_back({line, "name is required"});
      continue;
    }
    if (!validRTSPURL(e.RTSPURL)) {
      res.Errors.push_back({line, "invalid rtsp_url"});
      continue;
    }
    // A bad sub stream URL does not cost the camera: it is dropped, and the main stream is
    // imported alone.
    if (!e.SubStreamURL.empty() && !validRTSPURL(e.SubStreamURL)) e.SubStreamURL.clear();
    if (urls.contains(e.RTSPURL)) {
      ++res.Skipped;
      continue;
    }
    // insert tests and records in one step. The stream URL is recorded only after this check, so
    // that an entry skipped here does not make a later one with the same URL count as known.
    if (!e.ONVIFAddress.empty() && !addrs.insert(e.ONVIFAddress).second) {
      ++res.Skipped;
      continue;
    }
    urls.insert(e.RTSPURL);
    // A mask sent back is no password of a new camera.
    std::string password = e.RTSPPassword == kPasswordMask ? "" : e.RTSPPassword;
    std::vector<CameraStream> streams = {CameraStream{.URL = e.RTSPURL,
                                                      .Role = std::string(models::kStreamRoleMain),
                                                      .Username = e.RTSPUsername,
                                                      .Password = password}};
    if (!e.SubStreamURL.empty()) {
      streams.push_back(CameraStream{.URL = e.SubStreamURL,
                                     .Role = std::string(models::kStreamRoleSub),
                                     .Username = e.RTSPUsername,
                                     .Password = password});
    }
    std::string host = hostnameFromURL(e.RTSPURL);
    if (host.empty() && !e.ONVIFAddress.empty()) host = hostnameFromURL(e.ONVIFAddress);
    Time now = Clock::Real().Now();
    Camera cam{.ID = models::UUID::New(),
               .Name = e.Name,
               .IPAddress = host,
               .ONVIFAddress = e.ONVIFAddress,
               .Enabled = true,
               .CreatedAt = now,
               .UpdatedAt = now,
               .Streams = std::move(streams)};
    cam.AssignedNodeID = cluster_.AssignNode(cam.ID);
    if (auto st = cameras_.replicateCreate(r.Ctx(), cam); !st) {
      res.Errors.push_back({line, st.error().Message()});
      continue;
    }
    cameras_.reconcile(nullptr, cam);
    ++res.Added;
    if (!res.Cameras) res.Cameras.emplace();
    res.Cameras->push_back(maskCameraPasswords(std::move(cam)));
  }
  auditLog(r, "discovery_cameras_imported", "", "",
           nvr::json::Sorted{{"added", res.Added}, {"skipped", res.Skipped}});
  json(w, res);
}

}  // namespace nvr::api
