#pragma once
// The value types that reach the box file through the built-in type adapters: date-times with
// and without time zone, and big integers.
#include <cstdint>
#include <string>
#include <string_view>

#include "kest/value.h"

namespace varnel::kest {

// An instant with microsecond precision and a flag telling whether it is shown in UTC or in
// local time. The range is that of the format: ±8,640,000,000,000,000 ms around the epoch.
class DateTime : public ValueObject {
 public:
  static constexpr int64_t kMaxMillisecondsSinceEpoch = 8'640'000'000'000'000;

  // RangeError outside the range.
  DateTime(int64_t microsecondsSinceEpoch, bool isUtc);
  static DateTime fromMillisecondsSinceEpoch(int64_t milliseconds, bool isUtc);

  int64_t microsecondsSinceEpoch() const { return m_micros; }
  // Whole milliseconds, rounded down: -1 µs is -1 ms.
  int64_t millisecondsSinceEpoch() const;
  bool isUtc() const { return m_isUtc; }

  std::string typeName() const override { return "DateTime"; }
  bool equals(const ValueObject& other) const override;
  size_t hash() const override;
  std::string toString() const override;

  static void checkMilliseconds(int64_t milliseconds);

 private:
  int64_t m_micros;
  bool m_isUtc;
};

// A date-time that always holds local time; stored without its UTC flag.
class DateTimeWithoutTZ final : public DateTime {
 public:
  explicit DateTimeWithoutTZ(int64_t microsecondsSinceEpoch)
      : DateTime(microsecondsSinceEpoch, false) {}
  std::string typeName() const override { return "DateTimeWithoutTZ"; }
  bool equals(const ValueObject& other) const override;
};

// An integer of any size, kept as its canonical decimal text (a leading "-" when negative, no
// leading zeros).
class BigInt final : public ValueObject {
 public:
  // An optional sign and one or more ASCII digits; FormatError otherwise.
  static BigInt parse(std::string_view text);

  const std::string& decimal() const { return m_decimal; }
  bool isNegative() const { return !m_decimal.empty() && m_decimal[0] == '-'; }

  std::string typeName() const override { return "BigInt"; }
  bool equals(const ValueObject& other) const override;
  size_t hash() const override;
  std::string toString() const override { return m_decimal; }

 private:
  explicit BigInt(std::string decimal) : m_decimal(std::move(decimal)) {}
  std::string m_decimal;
};

}  // namespace varnel::kest
