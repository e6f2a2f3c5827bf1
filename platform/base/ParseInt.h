// Whole-string integer parsing for options, environment variables and settings.
#pragma once

#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tmv {

// Parses all of `text` as a decimal integer in [min, max]: no sign other than a leading
// '-' for signed types, no blanks, no trailing characters. True and `out` set, or false
// with `out` untouched.
template <class T>
bool parseInt(std::string_view text, T& out, T min = std::numeric_limits<T>::min(),
              T max = std::numeric_limits<T>::max()) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (text.empty()) return false;
  T value{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || p != end || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace tmv
