/*
 * Converts between microseconds since the Unix epoch and ISO-8601 text. Formatting splits the
 * count into a day number and a remainder within that day, and civilFromDays turns the day number
 * into a date. Parsing moves one cursor through the text, gives up at the first part that does not
 * fit, and joins date, time and offset through daysFromCivil; only a text without a zone goes
 * through the C library. The two day conversions share 400-year eras whose years start in March.
 */
#include "core/iso_time.h"

#include <cstdio>
#include <ctime>

#include "core/floor_div.h"

namespace varnel {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and year 399 of it, where plain division
  // would leave a negative yoe to wrap as unsigned.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March = 0; for 1 April, (153 * 1 + 2) / 5 = 31 days precede it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing: day 1460 is the leap day of year 3, and (1460 - 1) /
  // 365 keeps it there, where 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

std::string formatIso8601Utc(int64_t micros) {
  // Rounding down keeps rem non-negative before 1970: -1 becomes day -1 with 86399999999 left, so
  // 23:59:59.999999 on 1969-12-31.
  int64_t days = floorDiv(micros, 86'400'000'000LL);
  int64_t rem = micros - days * 86'400'000'000LL;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  int hh = static_cast<int>(rem / 3'600'000'000LL);
  int mi = static_cast<int>(rem / 60'000'000 % 60);
  int ss = static_cast<int>(rem / 1'000'000 % 60);
  int ms = static_cast<int>(rem / 1000 % 1000);
  int us = static_cast<int>(rem % 1000);
  char buf[64];
  if (us) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03d%03dZ",
                  static_cast<long long>(y), mo, d, hh, mi, ss, ms, us);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(y), mo, d, hh, mi, ss, ms);
  }
  return buf;
}

std::optional<int64_t> parseIso8601(std::string_view t) {
  size_t p = 0;
  // The cursor moves only when all n digits match.
  auto digits = [&](size_t n, int64_t& out) {
    if (t.size() - p < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = t[p + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    p += n;
    return true;
  };
  auto take = [&](char c) {
    if (p < t.size() && t[p] == c) {
      ++p;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, hh = 0, mi = 0, ss = 0, frac = 0;
  bool negYear = take('-');
  if (!negYear) take('+');
  if (!digits(4, y)) return std::nullopt;
  if (negYear) y = -y;
  bool dashed = take('-');
  if (!digits(2, mo)) return std::nullopt;
  if (dashed && !take('-')) return std::nullopt;
  if (!digits(2, d)) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  bool hasOffset = false;
  int64_t offsetMinutes = 0;
  if (p < t.size() && (t[p] == 'T' || t[p] == 't' || t[p] == ' ')) {
    ++p;
    if (!digits(2, hh)) return std::nullopt;
    bool colon = take(':');
    if (!digits(2, mi)) return std::nullopt;
    // Seconds must follow the style of the minutes, with or without a colon.
    if (p < t.size() && (colon ? t[p] == ':' : (t[p] >= '0' && t[p] <= '9'))) {
      if (colon) ++p;
      if (!digits(2, ss)) return std::nullopt;
      if (take('.') || take(',')) {
        size_t start = p;
        int64_t scale = 100000;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
          // ".5" adds 500000; digits after the sixth are consumed but not counted.
          if (p - start < 6) {
            frac += (t[p] - '0') * scale;
            scale /= 10;
          }
          ++p;
        }
        if (p == start) return std::nullopt;
      }
    }
    if (hh > 24 || mi > 59 || ss > 59) return std::nullopt;
    if (take('Z') || take('z')) {
      hasOffset = true;
    } else if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
      bool neg = t[p] == '-';
      ++p;
      int64_t oh, om = 0;
      if (!digits(2, oh)) return std::nullopt;
      take(':');
      if (p < t.size()) {
        if (!digits(2, om)) return std::nullopt;
      }
      offsetMinutes = (oh * 60 + om) * (neg ? -1 : 1);
      hasOffset = true;
    }
  }
  if (p != t.size()) return std::nullopt;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + hh * 3600 + mi * 60 + ss;
  if (hasOffset) {
    // Local time minus its offset is UTC: 12:00+02:00 becomes 10:00.
    secs -= offsetMinutes * 60;
  } else {
    // Local time: let the C library apply the zone (and its daylight-saving rule) of that date.
    std::tm tm{};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(mo - 1);
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = static_cast<int>(hh);
    tm.tm_min = static_cast<int>(mi);
    tm.tm_sec = static_cast<int>(ss);
    // A negative value makes mktime decide whether daylight saving applies.
    tm.tm_isdst = -1;
    std::time_t local = std::mktime(&tm);
    if (local == static_cast<std::time_t>(-1)) return std::nullopt;
    secs = static_cast<int64_t>(local);
  }
  return secs * 1'000'000 + frac;
}

}  // namespace varnel
