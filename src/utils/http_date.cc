// Date formatting and parsing on std::chrono's civil calendar.
#include "utils/http_date.h"

#include <chrono>
#include <optional>

namespace tarn {

namespace {

// Monday comes first to match Civil::weekday. FormatRFC1123 uses that number as the index, so
// reordering the names would print wrong days.
constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int year;
  unsigned month;  // 1..12
  unsigned day;
  unsigned weekday;  // 0 = Monday
  int hour, minute, second;
};

Civil ToCivil(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  // Division rounds toward zero, so times before 1970 can leave a negative remainder. Borrowing a
  // day corrects both parts: -1 becomes day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const std::chrono::sys_days sd{std::chrono::days(days)};
  const std::chrono::year_month_day ymd{sd};
  // ISO numbering runs from 1 for Monday to 7 for Sunday, so taking off 1 gives the index into
  // kDays. Day 0 is a Thursday: ISO 4, index 3.
  const std::chrono::weekday wd{sd};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               wd.iso_encoding() - 1,
               static_cast<int>(secs / 3600),
               static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60)};
}

// Pads with zeros to at least width digits and does not cut a longer number. A minus sign goes in
// front and is not counted, so -5 at width 4 gives "-0005".
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  const bool negative = v < 0;
  // Negating in unsigned arithmetic avoids the overflow that -v would have for the smallest
  // int64_t.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Matching is exact and case-sensitive, so "mar" is not found; -1 means no match.
int IndexOf(std::string_view word, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (word == names[i]) return i;
  }
  return -1;
}

// Decimal digits at s[pos..pos+n).
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  // The caller must keep pos + n within s. Signs and spaces are rejected like other non-digits, so
  // " 5" gives no value.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC1123(int64_t unixSeconds) {
  const Civil c = ToCivil(unixSeconds);
  std::string out;
  out.reserve(29);
  out += kDays[c.weekday];
  out += ", ";
  AppendDigits(out, c.day, 2);
  out += ' ';
  out += kMonths[c.month - 1];
  out += ' ';
  AppendDigits(out, c.year, 4);
  out += ' ';
  AppendDigits(out, c.hour, 2);
  out += ':';
  AppendDigits(out, c.minute, 2);
  out += ':';
  AppendDigits(out, c.second, 2);
  out += " GMT";
  return out;
}

Result<int64_t> ParseRFC1123(std::string_view text) {
  if (text.empty()) return Status::Error("time string is empty");
  auto fail = [&](const char* why) {
    return Status::Errorf("parsing time %q: not an RFC 1123 GMT date (%s)", text, why);
  };
  // "Tue, 10 Mar 2020 08:05:09 GMT"
  //  0123456789012345678901234567 8
  if (text.size() != 29) return fail("wrong length");
  // The exact length checked above keeps the fixed positions used from here on within the text,
  // including those passed to Digits.
  if (IndexOf(text.substr(0, 3), kDays, 7) < 0) return fail("bad weekday");
  if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return fail("bad separators");
  }
  if (text.substr(26) != "GMT") return fail("zone is not GMT");
  // A name that is not found gives -1 + 1 = 0, which no real month has; "Mar" at index 2 becomes
  // 3.
  const int month = IndexOf(text.substr(8, 3), kMonths, 12) + 1;
  if (month == 0) return fail("bad month");
  auto day = Digits(text, 5, 2);
  auto year = Digits(text, 12, 4);
  auto hour = Digits(text, 17, 2);
  auto minute = Digits(text, 20, 2);
  auto second = Digits(text, 23, 2);
  if (!day || !year || !hour || !minute || !second) return fail("bad number");
  if (*hour > 23 || *minute > 59 || *second > 59) return fail("time out of range");
  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // Checks the day against month and leap year, so 29 Feb passes for 2020 but not for 2021.
  if (!ymd.ok()) return fail("day out of range");
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // For the sample date above, day 18331 gives 1583798400 and 08:05:09 adds 29109, so the result
  // is 1583827509.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string FormatISO8601Compact(int64_t unixSeconds) {
  const Civil c = ToCivil(unixSeconds);
  std::string out;
  out.reserve(16);
  AppendDigits(out, c.year, 4);
  AppendDigits(out, c.month, 2);
  AppendDigits(out, c.day, 2);
  out += 'T';
  AppendDigits(out, c.hour, 2);
  AppendDigits(out, c.minute, 2);
  AppendDigits(out, c.second, 2);
  out += 'Z';
  return out;
}

std::string FormatDateStamp(int64_t unixSeconds) {
  // With a four-digit year the date is the first eight characters: "20130524T000000Z" gives
  // "20130524".
  return FormatISO8601Compact(unixSeconds).substr(0, 8);
}

}  // namespace tarn
