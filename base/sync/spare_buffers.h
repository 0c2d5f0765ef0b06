// SpareBuffers: byte buffers given back after use, for the next use, so a
// loop that reads into a buffer and hands it to a writer does not make (and
// clear) a buffer for every piece.
//
//   SpareBuffers buffers(2);
//   std::string piece = buffers.Take(65536);  // 65536 bytes, not cleared
//   piece.resize(read);                       // ... read into it, hand it on
//   buffers.GiveBack(std::move(piece));       // the writer, once written
//
// Contract:
//   - Take gives a buffer of exactly `size` bytes whose contents are
//     unspecified: a spare one when there is one, else a new one.
//   - GiveBack keeps at most `kept` buffers (their memory, whatever their
//     size); beyond that the buffer is freed.
//   - Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

class SpareBuffers {
 public:
  explicit SpareBuffers(size_t kept) : kept_(kept) {}

  std::string Take(size_t size) {
    std::string buffer;
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    buffer.resize_and_overwrite(size, [](char*, size_t count) { return count; });
    return buffer;
  }

  void GiveBack(std::string buffer) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kept_) spare_.push_back(std::move(buffer));
  }

 private:
  const size_t kept_;
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

}  // namespace zarn
