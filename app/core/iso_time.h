#pragma once
// ISO-8601 texts as the app stores them: UTC with a "Z", milliseconds always and microseconds
// when non-zero ("2024-05-01T12:00:00.123Z", "2024-05-01T12:00:00.123456Z").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

std::string formatIso8601Utc(int64_t microsSinceEpoch);

// Accepts a date ("2024-05-01"), optionally followed by "T" or a blank and a time
// ("12:00", "12:00:00", with up to six fraction digits; more are cut), then "Z", "+HH:MM",
// "+HHMM", "+HH" or nothing (local time). Returns microseconds since the epoch, or nullopt.
std::optional<int64_t> parseIso8601(std::string_view text);

}  // namespace varnel
