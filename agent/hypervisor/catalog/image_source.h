// Where an import's image comes from: one HTTP GET whose answer is read as a
// stream. The production source is the HTTPS client of the download
// (source_client.h: own name resolution, the address filter, one address,
// no proxy, our redirect policy); tests hand in their own.
//
//   Result<std::unique_ptr<ImageResponse>> answer = source.Get(ctx, url, token);
//   if (!answer) ...                      // no answer at all: resolution, filter, TLS, redirects, time-outs
//   (*answer)->status() == 200 ...
//   Result<size_t> n = (*answer)->Read(ctx, buffer);   // 0 at the end of the body
//
// Contract:
//   - Get returns once the final answer's headers have arrived (after the
//     redirects it follows); its body is not read yet. A request that cannot
//     be built from the URL fails with ImageRequestInvalid() in its chain.
//   - The body comes as sent: never decoded, whatever Content-Encoding says.
//   - A response is read by one thread; destroying it closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The request for the URL could not be built.
const Error& ImageRequestInvalid();

class ImageResponse {
 public:
  virtual ~ImageResponse() = default;

  virtual int status() const = 0;
  // The first value of the header `name` (matched ignoring case), "" when
  // the answer has none.
  virtual std::string header(std::string_view name) const = 0;
  // The answer's Content-Length, -1 when it has none.
  virtual int64_t content_length() const = 0;
  // Reads up to buffer.size() bytes of the body: a count above 0, 0 at the
  // end of the body, or an error (the context's when it ended).
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buffer) = 0;
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;

  // Sends GET for `url`, with "Authorization: Bearer <token>" when `token`
  // is not empty, and no body.
  virtual Result<std::unique_ptr<ImageResponse>> Get(const Context& ctx, std::string_view url,
                                                     std::string_view token) = 0;
};

}  // namespace zarn::hypervisor
