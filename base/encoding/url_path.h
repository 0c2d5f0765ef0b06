// Percent-encoding of URL paths, matching Go's net/url for paths so that
// paths this program builds or signs come out byte for byte as a Go peer
// sees them.
//
// EscapePath keeps A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @ and writes every
// other byte as %XX (upper-case hex). EscapedPath prefers the original raw
// form of a path when that form is valid and means the same path, so
// escapes like "%2F" survive a decode/encode round trip.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn {

// `path` with every byte outside the set above percent-encoded.
std::string EscapePath(std::string_view path);

// True when every byte of `raw` may appear in an escaped path: the bytes
// EscapePath keeps, and also ! ' ( ) * [ ] and "%". Escapes themselves are
// not checked here.
bool ValidEncodedPath(std::string_view raw);

// Decodes %XX escapes (either case). A "%" not followed by two hex digits
// fails with InvalidUrlEscape() ("invalid URL escape", never quoting the
// input). "+" stays "+".
Result<std::string> UnescapePath(std::string_view raw);

// The path to put on the wire: `raw_path` when it is not empty, is
// ValidEncodedPath and unescapes to exactly `decoded_path`; otherwise
// EscapePath(decoded_path). The path "*" is returned as "*".
std::string EscapedPath(std::string_view decoded_path, std::string_view raw_path);

// The fixed error of UnescapePath: "invalid URL escape".
const Error& InvalidUrlEscape();

}  // namespace zarn
