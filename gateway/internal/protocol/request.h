// The view of an HTTP request that request signing needs: method, URL as
// received and the header lines. A plain record with no tie to any HTTP
// library: the panel clients build one for each outgoing call, the internal
// endpoint builds one from each incoming request.
//
//   Result<RequestUrl> url = ParseRequestUrl("/internal/agent/request?x=1");
//   Request request{"POST", *url, {{"Content-Type", "application/json"}}};
//   request.SetHeader("X-Zarn-Nonce", nonce);
//   std::string target = RequestTarget(request);  // "/internal/agent/request?x=1"
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zarn::gateway::protocol {

// The URL of a request in origin form ("/path?query").
struct RequestUrl {
  std::string path;       // decoded (percent escapes resolved)
  std::string raw_path;   // the path as received; empty when built from `path`
  std::string raw_query;  // after the first "?", without it, as received
};

// Header lines in the order received; a name may occur on several lines.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  RequestUrl url;
  HeaderList headers;

  // Every value of the lines named `name`, compared without regard to ASCII
  // letter case, in order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;

  // Removes every line named `name` (any letter case) and appends one line
  // `name: value`.
  void SetHeader(std::string_view name, std::string_view value);
};

// Splits a request target in origin form at its first "?". The target must
// begin with "/", hold no control byte (below 0x20, or 0x7F) and have a valid
// percent-encoded path. Error texts never quote the target.
Result<RequestUrl> ParseRequestUrl(std::string_view target);

// The signed form of a request's target: the escaped path ("/" when the path
// is empty), then "?" and the raw query when the query is not empty. The
// escaped path is the path as received when that is a valid encoding of the
// decoded path, else the decoded path escaped again.
std::string RequestTarget(const RequestUrl& url);
std::string RequestTarget(const Request& request);


}  // namespace zarn::gateway::protocol
