// The request rules of an image download that need no network: the source
// URL, the optional source token and the image size.
//
//   Result<boost::urls::url> url = ValidateRemoteSource(text);   // also for every redirect target
//   if (!ValidSourceToken(token)) ...
//   Result<int64_t> size = ResolveImportSourceSize(content_length, declared, limit);
//
// Contract:
//   - ValidateRemoteSource accepts an absolute URL with the scheme "https" (in
//     any letter case), a non-empty host, no user information (not even an
//     empty "@") and no fragment. Any other text fails with the invalid
//     request "invalid_source_url", the parse failure (if any) as its cause.
//   - ValidSourceToken: empty, or 32 to 512 of A-Z a-z 0-9 . _ ~ -.
//   - Sizes are bytes; 0 means "no declared size", a Content-Length of -1
//     means "the answer has none". A usable size is 1 MiB up to the limit.
//   - Every failure is a HypervisorError of the kind ErrInvalidRequest.
#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zarn::hypervisor {

// The smallest image size accepted, declared or sent (1 MiB).
inline constexpr int64_t kMinimumImportSourceSize = 1'048'576;

Result<boost::urls::url> ValidateRemoteSource(std::string_view source_url);

bool ValidSourceToken(std::string_view token);

// The source_token refusal ("invalid_source_token"), for callers that test
// ValidSourceToken.
Error InvalidSourceToken();

// Fails when `declared` is not 0 and lies outside 1 MiB to `limit`.
Result<void> ValidateExpectedImportSourceSize(int64_t declared, int64_t limit);

// The size to import: the answer's Content-Length when it has one (which
// must then lie within 1 MiB to `limit` and equal a declared size), else
// the declared size.
Result<int64_t> ResolveImportSourceSize(int64_t content_length, int64_t declared, int64_t limit);

}  // namespace zarn::hypervisor
