/*
 * Range-checked time instants and decimal big integers that compare and hash by value. Both are
 * brought into one fixed form when they are built, microseconds plus a flag or a canonical digit
 * string, and equals, hash and toString only read that form. Input that does not fit is refused at
 * construction, so nothing later checks it again.
 */
#include "kest/adapter_values.h"

#include <cstdio>
#include <ctime>
#include <typeinfo>
#include <functional>

#include "core/errors.h"
#include "core/floor_div.h"

namespace varnel::kest {
void DateTime::checkMilliseconds(int64_t ms) {
  if (ms < -kMaxMillisecondsSinceEpoch || ms > kMaxMillisecondsSinceEpoch) {
    throw RangeError("Not in inclusive range -8640000000000000..8640000000000000:",
                     "millisecondsSinceEpoch", ms);
  }
}

DateTime::DateTime(int64_t micros, bool isUtc) : m_micros(micros), m_isUtc(isUtc) {
  constexpr int64_t kMaxMicros = kMaxMillisecondsSinceEpoch * 1000;
  if (micros < -kMaxMicros || micros > kMaxMicros) {
    throw RangeError("Not in inclusive range -8640000000000000000..8640000000000000000:",
                     "microsecondsSinceEpoch", micros);
  }
}

DateTime DateTime::fromMillisecondsSinceEpoch(int64_t ms, bool isUtc) {
  // Must come before the multiplication, which could overflow for an arbitrary ms; at the limit
  // the product is 8.64e18, which still fits in 64 bits.
  checkMilliseconds(ms);
  return DateTime(ms * 1000, isUtc);
}

int64_t DateTime::millisecondsSinceEpoch() const { return floorDiv(m_micros, 1000); }

bool DateTime::equals(const ValueObject& other) const {
  const auto* o = dynamic_cast<const DateTime*>(&other);
  // The exact type counts: a local DateTime and a DateTimeWithoutTZ of the same instant are
  // unequal, though they share a hash.
  return o && typeid(*o) == typeid(*this) && o->m_micros == m_micros && o->m_isUtc == m_isUtc;
}

bool DateTimeWithoutTZ::equals(const ValueObject& other) const { return DateTime::equals(other); }

size_t DateTime::hash() const {
  return std::hash<int64_t>{}(m_micros) ^ (m_isUtc ? 0x5555 : 0);
}

std::string DateTime::toString() const {
  // ISO-8601 with microseconds; "Z" marks UTC. Diagnostic only.
  const int64_t seconds = floorDiv(m_micros, 1'000'000);
  // Flooring keeps this in 0..999999 before the epoch too: -1 µs gives second -1 and 999999 µs.
  const int64_t us = m_micros - seconds * 1'000'000;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (m_isUtc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld%s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us), m_isUtc ? "Z" : "");
  return buf;
}

BigInt BigInt::parse(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) throw FormatError("Could not parse BigInt");
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') throw FormatError("Could not parse BigInt");
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  // The last digit survives the stripping of zeros: "-007" leaves "7", "+000" leaves "0".
  std::string digits(text.substr(i));
  // Zero carries no sign, so "-0" and "0" end as the same text and compare equal.
  if (digits == "0") negative = false;
  return BigInt(negative ? "-" + digits : digits);
}

bool BigInt::equals(const ValueObject& other) const {
  const auto* o = dynamic_cast<const BigInt*>(&other);
  return o && o->m_decimal == m_decimal;
}

size_t BigInt::hash() const { return std::hash<std::string>{}(m_decimal); }

}  // namespace varnel::kest
