/*
 * Turns RFC 3339 text into nanosecond times and back, and supplies a real and a settable clock.
 * Parsing runs in stages: ReadFields checks the shape, CheckRanges the values, and ParseRfc3339
 * then does the calendar arithmetic and the final range check. Each stage relies on the one before
 * it, so their order matters. Failures from the stages go through Invalid, which gives them a
 * common root error. Formatting works from the raw nanosecond count, and FakeClock guards its one
 * time value with a mutex.
 */
#include "base/time/time.h"

#include <fmt/format.h>

#include <limits>

#include "base/text/ascii.h"

namespace zarn {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Reads `count` decimal digits at `pos` into `value`.
bool ReadDigits(std::string_view text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool CharAt(std::string_view text, size_t pos, char expected) { return pos < text.size() && text[pos] == expected; }

// Callers pass fixed descriptions here, never a piece of the input, which is what keeps the input
// out of the messages.
std::unexpected<Error> Invalid(std::string_view what) { return Fail(WithDetail(InvalidRfc3339Time(), what)); }

struct Fields {
  int year, month, day, hour, minute, second;
  int64_t nanos = 0;          // the fraction
  int64_t offset_seconds = 0;  // east of UTC
};

// Splits the text into fields, checking only the shape.
Result<Fields> ReadFields(std::string_view text) {
  Fields f{};
  if (!ReadDigits(text, 0, 4, f.year) || !CharAt(text, 4, '-') || !ReadDigits(text, 5, 2, f.month) ||
      !CharAt(text, 7, '-') || !ReadDigits(text, 8, 2, f.day)) {
    return Invalid("bad date");
  }
  if (!CharAt(text, 10, 'T')) return Invalid("missing T separator");
  if (!ReadDigits(text, 11, 2, f.hour) || !CharAt(text, 13, ':') || !ReadDigits(text, 14, 2, f.minute) ||
      !CharAt(text, 16, ':') || !ReadDigits(text, 17, 2, f.second)) {
    return Invalid("bad time of day");
  }
  // The date and time of day have fixed widths, so the fraction or the zone begins at index 19.
  size_t pos = 19;
  if (CharAt(text, pos, '.')) {
    ++pos;
    size_t digits = 0;
    int64_t scale = kNanosPerSecond;
    while (pos < text.size() && IsAsciiDigit(text[pos])) {
      if (++digits > 9) return Invalid("fraction longer than 9 digits");
      // Dividing first gives each digit its place value: ".5" adds 5 * 100,000,000 ns, and ".12"
      // adds 100,000,000 + 20,000,000. The ninth digit has scale 1, so a tenth would have no value
      // left.
      scale /= 10;
      f.nanos += (text[pos] - '0') * scale;
      ++pos;
    }
    if (digits == 0) return Invalid("empty fraction");
  }
  if (CharAt(text, pos, 'Z')) {
    ++pos;
  } else if (CharAt(text, pos, '+') || CharAt(text, pos, '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    int offset_hours = 0;
    int offset_minutes = 0;
    if (!ReadDigits(text, pos + 1, 2, offset_hours) || !CharAt(text, pos + 3, ':') ||
        !ReadDigits(text, pos + 4, 2, offset_minutes)) {
      return Invalid("bad zone offset");
    }
    if (offset_hours >= 24 || offset_minutes >= 60) return Invalid("zone offset out of range");
    // "-05:30" gives -(18000 + 1800) = -19800 seconds. The sign covers the minutes as well as the
    // hours.
    f.offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
    // The offset is six characters: sign, two digits, colon, two digits.
    pos += 6;
  } else {
    return Invalid("missing zone");
  }
  if (pos != text.size()) return Invalid("extra text after the time");
  return f;
}

Result<void> CheckRanges(const Fields& f) {
  // The month must be checked first, because last_day is meaningful only for a real month. For
  // February 2023 it is 28, so day 29 is refused below.
  if (f.month < 1 || f.month > 12) return Invalid("month out of range");
  const std::chrono::year_month_day_last last_day{std::chrono::year{f.year} / std::chrono::month(f.month) /
                                                   std::chrono::last};
  if (f.day < 1 || static_cast<unsigned>(f.day) > static_cast<unsigned>(last_day.day())) {
    return Invalid("day out of range");
  }
  if (f.hour >= 24) return Invalid("hour out of range");
  if (f.minute >= 60) return Invalid("minute out of range");
  if (f.second >= 60) return Invalid("second out of range");
  return {};
}

}  // namespace

const Error& InvalidRfc3339Time() {
  static const Error error = NewError("invalid RFC 3339 time");
  return error;
}

std::string FormatRfc3339(Time t) {
  // Split into days and the time of day with plain integer floor division:
  // chrono's floor<days> would overflow near the ends of Time's range.
  const int64_t unix_nanos = UnixNanos(t);
  int64_t day_count = unix_nanos / (86400 * kNanosPerSecond);
  int64_t nanos_of_day = unix_nanos % (86400 * kNanosPerSecond);
  // Integer division truncates toward zero, so -1 ns gives day 0 and remainder -1. The correction
  // makes that day -1 with 86,399,999,999,999 ns, which is 23:59:59.999999999 on 1969-12-31.
  if (nanos_of_day < 0) {
    nanos_of_day += 86400 * kNanosPerSecond;
    --day_count;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{days{day_count}}};
  const std::chrono::hh_mm_ss<nanoseconds> clock{nanoseconds{nanos_of_day}};
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  int64_t fraction = clock.subseconds().count();
  // The zero test also keeps the loop below finite, since 0 % 10 stays 0. For 120,000,000 the loop
  // strips seven zeros, leaving 12 with a width of 2, hence ".12"; a fraction of 1 keeps width 9
  // and its leading zeros.
  if (fraction != 0) {
    int digits = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    text += fmt::format(".{:0{}d}", fraction, digits);
  }
  text.push_back('Z');
  return text;
}

Result<Time> ParseRfc3339(std::string_view text) {
  Result<Fields> fields = ReadFields(text);
  if (!fields) return Fail(fields.error());
  if (Result<void> checked = CheckRanges(*fields); !checked) return Fail(checked.error());
  const Fields& f = *fields;

  const std::chrono::sys_days day{std::chrono::year{f.year} / std::chrono::month(f.month) / std::chrono::day(f.day)};
  // A zone east of UTC is ahead of it, so the offset is subtracted: 13:04:05+02:00 becomes
  // 11:04:05Z.
  const int64_t unix_seconds = int64_t{day.time_since_epoch().count()} * 86400 + f.hour * 3600 + f.minute * 60 +
                               f.second - f.offset_seconds;
  // Years 0000..9999 fit in int64 seconds; nanoseconds only cover about
  // 1678..2262. The sum is formed in 128 bits because the whole seconds of
  // the earliest times are already out of range before the fraction is added.
  const __int128 total = static_cast<__int128>(unix_seconds) * kNanosPerSecond + f.nanos;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max()) {
    return Invalid("time out of the representable range");
  }
  // The fraction counts upward before 1970 too: 1969-12-31T23:59:59.5Z is -1 s plus 500,000,000
  // ns, so -500,000,000.
  const auto nanos = static_cast<int64_t>(total);
  return FromUnixNanos(nanos);
}

int64_t UnixSeconds(Time t) { return floor<seconds>(t).time_since_epoch().count(); }

int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }

Time FromUnixSeconds(int64_t unix_seconds) {
  int64_t nanos = 0;
  // On overflow the product has wrapped and is discarded; the sign of the input picks the end to
  // use.
  if (__builtin_mul_overflow(unix_seconds, kNanosPerSecond, &nanos)) {
    nanos = unix_seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return FromUnixNanos(nanos);
}

Time FromUnixNanos(int64_t unix_nanos) { return Time(nanoseconds(unix_nanos)); }

Clock::~Clock() = default;

namespace {

class WallClock : public Clock {
 public:
  Time Now() const override {
    // The system clock's own tick need not be a nanosecond, so the value is converted to Time's
    // unit.
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  }
};

}  // namespace

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  // Reading and adding happen under one lock, so concurrent advances do not lose steps.
  now_ += by;
}

}  // namespace zarn
