// Points in time, RFC 3339 text and clocks.
//
// A Time is nanoseconds since the Unix epoch in UTC (no leap seconds), so it
// covers about 1678..2262. Text is always written in UTC:
//
//   2024-02-29T13:04:05Z
//   2024-02-29T13:04:05.5Z            trailing fraction zeros dropped
//   1969-12-31T23:59:59.999999999Z    before 1970 works too
//
// which is what Go's time.RFC3339Nano writes for a UTC time. Parsing also
// accepts a numeric offset ("+02:00", "-05:30") and converts to UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC.
std::string FormatRfc3339(Time t);

// "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+hh:mm|-hh:mm)" (upper-case "T" and "Z",
// as Go's time.RFC3339 layout), with validated fields: month, day in month
// with leap years, hour < 24, minute < 60, second < 60 (no leap seconds),
// offset hours < 24 and minutes < 60, and a result inside Time's range.
// Fails with a message that names the bad field but never quotes the input;
// the chain is InvalidRfc3339Time().
Result<Time> ParseRfc3339(std::string_view text);

// The fixed error at the root of ParseRfc3339's failures.
const Error& InvalidRfc3339Time();

// Whole seconds since the epoch, rounded toward negative infinity.
int64_t UnixSeconds(Time t);
int64_t UnixNanos(Time t);
// Saturates at the ends of Time's range.
Time FromUnixSeconds(int64_t seconds);
Time FromUnixNanos(int64_t nanos);

// A source of the current time, so tests can control it.
class Clock {
 public:
  virtual ~Clock();
  virtual Time Now() const = 0;
};

// The real wall clock (std::chrono::system_clock).
const Clock& SystemClock();

// A clock for tests: it stands still until it is set or advanced.
// Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = FromUnixSeconds(0));

  Time Now() const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mutex_;
  Time now_;
};

}  // namespace zarn
