// FakeImageSource (tests only): an in-memory ImageSource whose one answer a
// test arranges, for the code that downloads catalog images.
//
//   testing::FakeImageSource source;
//   source.Serve(image_bytes);                     // 200, Content-Length = size
//   source.answer.headers["content-encoding"] = "gzip";
//   Result<DownloadedVolume> done = DownloadVolume(ctx, api, conn, source, request);
//   EXPECT_EQ(source.requests.at(0).token, token);
//
// Contract:
//   - Every Get is recorded (URL and token) and answers with a copy of
//     `answer`, or fails with `get_failure` when set.
//   - The body is `answer.body`, handed out at most `answer.read_size`
//     bytes per Read; once `answer.fail_after` bytes have been read (when
//     set) Read fails with `answer.read_failure`. Read fails with the
//     context's error once it has ended.
//   - `on_read` runs after every Read with the number of body bytes handed
//     out so far (a test cancels a context there, say).
//   - `open_responses` counts the answers not yet destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/catalog/image_source.h"

namespace zarn::hypervisor::testing {

struct FakeImageAnswer {
  int status = 200;
  std::map<std::string, std::string> headers;  // by lower-case name
  int64_t content_length = -1;
  std::string body;
  size_t read_size = 64 * 1024;
  std::optional<size_t> fail_after;
  Error read_failure = NewError("fake source read failure");
};

struct FakeImageRequest {
  std::string url;
  std::string token;
};

class FakeImageSource : public ImageSource {
 public:
  FakeImageAnswer answer;
  std::optional<Error> get_failure;
  std::function<void(size_t delivered)> on_read;
  std::vector<FakeImageRequest> requests;
  int open_responses = 0;

  // Answers 200 with `body` and its length as Content-Length.
  void Serve(std::string body);

  Result<std::unique_ptr<ImageResponse>> Get(const Context& ctx, std::string_view url,
                                             std::string_view token) override;
};

}  // namespace zarn::hypervisor::testing
