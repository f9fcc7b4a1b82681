#pragma once

// Camera import: CSV (as the body or the "file" field of a form) or a JSON
// list, each entry created as a camera unless its URL or ONVIF address is
// known.

#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/models/camera.h"
#include "server/pkg/models/json.h"
#include "server/platform/core/error.h"

namespace nvr::api {

struct importEntry {
  std::string Name, RTSPURL, SubStreamURL, ONVIFAddress, RTSPUsername, RTSPPassword;
  bool operator==(const importEntry&) const = default;
};
void from_json(const models::Json& j, importEntry& v);

struct importError {
  int Line = 0;  // the entry's 1-based position
  std::string Error;
};
struct importResult {
  int Added = 0;
  int Skipped = 0;
  std::vector<importError> Errors;                     // left out when empty
  std::optional<std::vector<models::Camera>> Cameras;  // null when none was created
};
void to_json(models::Json& j, const importError& v);
void to_json(models::Json& j, const importResult& v);

// RFC 4180 records: leading blanks of a field dropped, rows of any length,
// blank lines skipped. Fails with "parse error on line %d: ...".
Result<std::vector<std::vector<std::string>>> readCSVRecords(std::string_view text);

// The entries of a CSV text, with a header row when the first row names
// "name" or "rtsp_url"; fails with "parse CSV: ...".
Result<std::vector<importEntry>> parseCSV(std::string_view text);

// The content of the form field `field` of a multipart/form-data body.
Result<std::string> multipartField(std::string_view contentType, std::string_view body,
                                   std::string_view field);

}  // namespace nvr::api
