#pragma once
// A UI language as the user chose it: a language code ("de", "en", …) and, where one was given,
// a country. The appearance settings keep only the language code.
#include <string>

namespace varnel::ui {

struct Locale {
  std::string languageCode;
  // Empty when the locale names no country.
  std::string countryCode;

  bool operator==(const Locale&) const = default;
};

}  // namespace varnel::ui
