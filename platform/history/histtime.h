// The times an operator types for the history's --since and --until, the forms they
// already type for the system journal, read in local time unless they say otherwise:
//
//   "2026-12-31 10:00:05", "2026-12-31 10:00", "2026-12-31" (its midnight),
//   "10:00" or "10:00:05" (today), any of these followed by " UTC";
//   "now", "today", "yesterday", "tomorrow" (midnights);
//   "-1h", "+30min", "-1h 30min", "2d ago", "5min left" (relative to now; units us, ms,
//   s/sec/second(s), m/min/minute(s), h/hr/hour(s), d/day(s), w/week(s), M/month(s),
//   y/year(s), as the journal reads them);
//   an RFC 3339 time ("2026-12-31T10:00:00Z", "2026-12-31T11:00:00.5+01:00");
//   "@1767175200" (seconds since the epoch).
//
// And the one form the history prints a time in: local, with the zone. Thread-safe
// (they read the process's time zone, set once at start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tmv::history {

// Microseconds since the epoch, or nullopt with `why` saying what is wrong with `text`.
std::optional<std::int64_t> parseTimeSpec(const std::string& text, std::int64_t nowUs,
                                          std::string& why);

// A duration in the same units: "90d", "12h", "1h 30min". Microseconds, or nullopt.
std::optional<std::int64_t> parseDuration(const std::string& text);

// A size: bytes, or with K, M or G (powers of 1024): "128M". Nullopt when malformed.
std::optional<std::uint64_t> parseSize(const std::string& text);

// "2026-12-31 11:00:00.123 CET": local time to the millisecond, with the zone.
std::string formatLocalTime(std::int64_t us);

}  // namespace tmv::history
