#pragma once
// The emoji the picker offers, by category, with English search words. Only those the installed
// fonts can draw are shown (emoji_picker.h filters them).
#include <string_view>
#include <vector>

namespace varnel::ui::emoji {

struct Entry {
  std::u32string_view codepoints;
  std::string_view words;  // lower case, space separated
  bool takesSkinTone = false;
};

struct Category {
  std::string_view id;
  // The category bar's symbol.
  char32_t symbol;
  std::vector<Entry> entries;
};

const std::vector<Category>& categories();

// The five skin-tone modifiers, light to dark.
inline constexpr char32_t kSkinTones[5] = {0x1F3FB, 0x1F3FC, 0x1F3FD, 0x1F3FE, 0x1F3FF};

}  // namespace varnel::ui::emoji
