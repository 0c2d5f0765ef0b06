/*
 * Answers image downloads from memory. Get records the request and, unless told to fail, returns a
 * response with its own copy of the arranged answer, which Read hands out piece by piece. Each
 * response also keeps a reference to its source, for the open count and the read hook, so the
 * source must outlive it.
 */
#include "testing/catalog/fake_image_source.h"

#include <algorithm>
#include <cstring>

#include "base/text/ascii.h"

namespace zarn::hypervisor::testing {
namespace {

class FakeImageResponse : public ImageResponse {
 public:
  FakeImageResponse(FakeImageSource& source, FakeImageAnswer answer) : source_(source), answer_(std::move(answer)) {
    ++source_.open_responses;
  }
  ~FakeImageResponse() override { --source_.open_responses; }

  int status() const override { return answer_.status; }
  std::string header(std::string_view name) const override {
    // The map's keys must be lower case, since only the asked name is converted.
    auto found = answer_.headers.find(AsciiLower(name));
    return found == answer_.headers.end() ? "" : found->second;
  }
  int64_t content_length() const override { return answer_.content_length; }

  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override {
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    if (answer_.fail_after && delivered_ >= *answer_.fail_after) return Fail(answer_.read_failure);
    size_t count = std::min({buffer.size(), answer_.read_size, answer_.body.size() - delivered_});
    // Stops exactly at the failure point: with fail_after 10 and read_size 4 the reads give 4, 4
    // and 2 bytes, and the next one fails.
    if (answer_.fail_after) count = std::min(count, *answer_.fail_after - delivered_);
    std::memcpy(buffer.data(), answer_.body.data() + delivered_, count);
    delivered_ += count;
    if (source_.on_read) source_.on_read(delivered_);
    return count;
  }

 private:
  FakeImageSource& source_;
  FakeImageAnswer answer_;
  size_t delivered_ = 0;
};

}  // namespace

void FakeImageSource::Serve(std::string body) {
  answer.content_length = static_cast<int64_t>(body.size());
  answer.body = std::move(body);
}

Result<std::unique_ptr<ImageResponse>> FakeImageSource::Get(const Context& ctx, std::string_view url,
                                                            std::string_view token) {
  // Recorded before either failure, so failed attempts count as requests too.
  requests.push_back({std::string(url), std::string(token)});
  if (get_failure) return Fail(*get_failure);
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  return std::make_unique<FakeImageResponse>(*this, answer);
}

}  // namespace zarn::hypervisor::testing
