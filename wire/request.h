// The view of an HTTP-style request that request signing needs: the method,
// the URL as received and the header list. It is a plain record with no tie
// to any HTTP library: the agent's control channel builds one from a control
// message, the agent's request API and the gateway's endpoints from whatever
// server they run on, the gateway's panel clients for each outgoing call.
//
//   Result<RequestUrl> url = ParseRequestUri("/v1/vms/a%2Fb?x=1");
//   // url->path == "/v1/vms/a/b", url->raw_path == "/v1/vms/a%2Fb",
//   // url->raw_query == "x=1"
//
//   RequestHead head{"POST", *url, {{"X-Zarn-Nonce", "..."}}};
//   std::string_view nonce = head.Header("x-zarn-nonce");  // first value
//   head.SetHeader("X-Zarn-Nonce", other);                 // replaces every line
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zarn::wire {

// The URL of a request in origin form ("/path?query").
struct RequestUrl {
  std::string path;       // decoded (percent escapes resolved)
  std::string raw_path;   // the path text as received; empty when built from `path`
  std::string raw_query;  // after the first "?", as received, without the "?"
};

// Header lines in the order received; a name may occur on several lines.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  RequestUrl url;
  HeaderList headers;

  // The value of the first header whose name equals `name` without regard to
  // ASCII letter case, or std::nullopt when there is none.
  std::optional<std::string_view> FirstHeader(std::string_view name) const;

  // Like FirstHeader, but an absent header reads as "".
  std::string_view Header(std::string_view name) const;

  // Every value of the lines named `name` (any letter case), in order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;

  // Removes every line named `name` (any letter case) and appends one line
  // `name: value`.
  void SetHeader(std::string_view name, std::string_view value);
};

// Parses a request target in origin form, the way Go's url.ParseRequestURI
// does for one: the target must be non-empty, begin with "/" and hold no ASCII
// control byte (below 0x20, or 0x7F); it is split at the first "?" into path
// and raw query (a lone trailing "?" gives an empty query); the path must be a
// valid percent-encoding (every "%" followed by two hex digits) and is stored
// both decoded and as received. A "//" at the start is part of the path, never
// an authority. Error texts never quote the target.
Result<RequestUrl> ParseRequestUri(std::string_view target);

}  // namespace zarn::wire
