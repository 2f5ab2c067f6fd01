#pragma once
// The emoji the picker offers, by category, with English search words, and the search over them
// in the app's four languages. Only those the installed fonts can draw are shown (emoji_picker.h
// filters them).
#include <QString>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The search words of one emoji in one language (lower case, space separated), from the Unicode
// CLDR annotations (emoji_words.inc, written by tools/gen_emoji_words.py).
struct LocalizedWords {
  std::u32string_view codepoints;
  std::string_view words;
};

// The annotation words of a language ("de", "en", "es" or "fr"; any other code gives German).
std::span<const LocalizedWords> localizedWords(std::string_view language);

// Finds emoji by their words in one language. Case and accents do not matter ("cafe" finds
// "café", "coeur" finds "cœur", "strasse" finds "straße"; German umlauts may also be typed as
// "ae", "oe", "ue"), and every part of the query must begin some word of the emoji: "cat f"
// finds the cat face. Built once per language; a query costs a few binary searches.
class Search {
 public:
  // The search of a language code ("de", "en", "es", "fr"); any other code gives German.
  static const Search& forLanguage(std::string_view language);

  const std::string& language() const { return m_language; }
  // The matching entries in the picker's order (category by category); none for a query without
  // letters or digits.
  std::vector<const Entry*> find(const QString& query) const;

  // Lower case without accents, as words and queries are compared.
  static QString fold(const QString& text);

 private:
  explicit Search(std::string language);
  void addWords(size_t entry, std::string_view words);

  std::string m_language;
  std::vector<const Entry*> m_entries;
  // Every folded word with the index of its entry, sorted by word, so a prefix is a range.
  std::vector<std::pair<QString, size_t>> m_words;
};

// The five skin-tone modifiers, light to dark.
inline constexpr char32_t kSkinTones[5] = {0x1F3FB, 0x1F3FC, 0x1F3FD, 0x1F3FE, 0x1F3FF};

}  // namespace varnel::ui::emoji
