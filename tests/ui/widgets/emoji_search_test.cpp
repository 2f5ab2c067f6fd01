// Emoji search in the four UI languages: the words of every language, case and accent folding,
// prefixes, and the picker searching in the language of its localization scope.
#include <gtest/gtest.h>

#include <QDir>
#include <QWidget>
#include <algorithm>
#include <set>
#include <string>

#include "engine/channel_names.h"
#include "engine/channels.h"
#include "support/async_test.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/widgets/emoji_data.h"
#include "ui/widgets/emoji_picker.h"

namespace varnel::ui {
namespace {

QString str(std::u32string_view cps) {
  return QString::fromUcs4(cps.data(), static_cast<qsizetype>(cps.size()));
}

QStringList found(std::string_view language, const QString& query) {
  QStringList out;
  for (const emoji::Entry* e : emoji::Search::forLanguage(language).find(query)) {
    out << str(e->codepoints);
  }
  return out;
}

const QString kCat = str(U"\U0001F431");
const QString kHeart = str(U"\U00002764");
const QString kBear = str(U"\U0001F43B");
const QString kCoffee = str(U"\U00002615");
const QString kRofl = str(U"\U0001F923");
const QString kUsa = str(U"\U0001F1FA\U0001F1F8");
const QString kGermany = str(U"\U0001F1E9\U0001F1EA");

TEST(EmojiSearchTest, FindsEmojiByTheWordsOfEachLanguage) {
  struct Case {
    std::string_view language;
    QString query;
    QString emoji;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"de", "katze", kCat, true},
      {"es", "gato", kCat, true},
      {"fr", "chat", kCat, true},
      {"en", "cat", kCat, true},
      // Case does not matter, and a prefix of a word is enough.
      {"de", "KATZ", kCat, true},
      {"de", "Katzengesicht", kCat, true},
      // Accents fold both ways: typed without them, or with them where the word has none.
      {"es", "corazon", kHeart, true},
      {"es", "cafe", kCoffee, true},
      {"es", "CAFÉ", kCoffee, true},
      {"fr", "tete de chat", kCat, true},
      {"fr", "cœur", kHeart, true},
      {"fr", "coeur", kHeart, true},
      {"de", "bar", kBear, true},
      {"de", "baer", kBear, true},
      {"de", "Bär", kBear, true},
      {"de", "heiss", kCoffee, true},
      {"de", "heiß", kCoffee, true},
      // Every part of the query must begin a word, in any order.
      {"es", "cara gato", kCat, true},
      {"es", "gato cara", kCat, true},
      {"es", "gato perro", kCat, false},
      {"de", "flagge deutsch", kGermany, true},
      {"fr", "drapeau allem", kGermany, true},
      // A part inside a word is no match.
      {"de", "atze", kCat, false},
      // The hand-picked English words stay for English, beside the annotation words.
      {"en", "rofl", kRofl, true},
      {"en", "usa", kUsa, true},
      {"en", "united states", kUsa, true},
      // Each language finds only by its own words.
      {"en", "katze", kCat, false},
      {"de", "gato", kCat, false},
      {"de", "usa", kUsa, false},
      {"fr", "katze", kCat, false},
  };
  for (const Case& c : cases) {
    const QStringList hits = found(c.language, c.query);
    EXPECT_EQ(hits.contains(c.emoji), c.expected)
        << c.language << " \"" << c.query.toStdString() << "\" -> " << hits.join(' ').toStdString();
  }
}

TEST(EmojiSearchTest, UnknownLanguagesSearchInGermanAndEmptyQueriesFindNothing) {
  for (std::string_view code : {"it", "", "pt-BR", "DE"}) {
    EXPECT_EQ(emoji::Search::forLanguage(code).language(), "de") << code;
    EXPECT_TRUE(found(code, "katze").contains(kCat)) << code;
    EXPECT_FALSE(found(code, "cat").contains(kCat)) << code;
  }
  for (const char* query : {"", "   ", "!?", "-", "\u2764"}) {
    EXPECT_TRUE(found("fr", query).isEmpty()) << query;
  }
  // Results keep the picker's order: category by category, as the grid lists them.
  const std::vector<const emoji::Entry*> hearts = emoji::Search::forLanguage("en").find("heart");
  ASSERT_GE(hearts.size(), 2u);
  std::vector<const emoji::Entry*> all;
  for (const emoji::Category& c : emoji::categories()) {
    for (const emoji::Entry& e : c.entries) all.push_back(&e);
  }
  auto position = [&](const emoji::Entry* e) { return std::find(all.begin(), all.end(), e); };
  EXPECT_TRUE(std::is_sorted(hearts.begin(), hearts.end(),
                             [&](auto* a, auto* b) { return position(a) < position(b); }));
}

TEST(EmojiSearchTest, EveryEmojiHasWordsInEveryLanguage) {
  std::set<std::u32string_view> offered;
  for (const emoji::Category& c : emoji::categories()) {
    for (const emoji::Entry& e : c.entries) offered.insert(e.codepoints);
  }
  for (std::string_view language : {"de", "en", "es", "fr"}) {
    std::set<std::u32string_view> worded;
    for (const emoji::LocalizedWords& w : emoji::localizedWords(language)) {
      EXPECT_FALSE(w.words.empty()) << language;
      // Lower case, single spaces: the form the generator writes.
      const QString words = QString::fromUtf8(w.words.data(), qsizetype(w.words.size()));
      EXPECT_EQ(words, words.toLower()) << language;
      EXPECT_EQ(words, words.simplified()) << language;
      EXPECT_TRUE(offered.count(w.codepoints)) << language << " has words for an emoji not offered";
      worded.insert(w.codepoints);
    }
    EXPECT_EQ(worded, offered) << language;
  }
}

TEST(EmojiSearchTest, FoldingDropsCaseAndAccents) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"Café", "cafe"},   {"ÉTATS-UNIS", "etats-unis"}, {"Straße", "strasse"},
      {"Œil", "oeil"},    {"pingüino", "pinguino"},     {"ÑANDÚ", "nandu"},
      {"\uFB01n", "fin"},  // a ligature
  };
  for (const auto& [text, folded] : cases) {
    EXPECT_EQ(emoji::Search::fold(text), folded) << text.toStdString();
  }
}

// The platform's preference store, empty; the picker's recents are not the matter here.
class EmptyPreferences {
 public:
  EmptyPreferences() {
    engine::ChannelRegistry::instance().setMethodHandler(
        engine::channels::kPreferences,
        [](const std::string&, const engine::Json&) -> Task<engine::Json> {
          return Task<engine::Json>::fromValue(nullptr);
        });
  }
  ~EmptyPreferences() {
    engine::ChannelRegistry::instance().removeMethodHandler(engine::channels::kPreferences);
  }
};

TEST(EmojiSearchTest, ThePickerSearchesInTheLanguageOfItsScopeAndFollowsIt) {
  EmptyPreferences prefs;
  if (!EmojiPicker::canDraw(kCat)) GTEST_SKIP() << "the installed fonts draw no cat face";
  QWidget window;
  LocalizationScope::apply(&window, QStringLiteral("fr"));
  auto* picker = new EmojiPicker(&window);
  window.resize(420, EmojiPicker::kHeight);
  window.show();
  test::drainEvents();
  EXPECT_EQ(picker->searchLanguage(), "fr");
  picker->setSearchText("chat");
  EXPECT_TRUE(picker->shownEmoji().contains(kCat));

  // The query stays; the grid follows the scope's new language.
  picker->setSearchText("gato");
  EXPECT_FALSE(picker->shownEmoji().contains(kCat));
  LocalizationScope::apply(&window, QStringLiteral("es"));
  EXPECT_EQ(picker->searchLanguage(), "es");
  EXPECT_TRUE(picker->shownEmoji().contains(kCat));

  // A language the app does not speak searches in German.
  LocalizationScope::apply(&window, QStringLiteral("it"));
  EXPECT_EQ(picker->searchLanguage(), "de");
  EXPECT_FALSE(picker->shownEmoji().contains(kCat));
  picker->setSearchText("katze");
  EXPECT_TRUE(picker->shownEmoji().contains(kCat));
  for (const QString& e : picker->shownEmoji()) EXPECT_TRUE(EmojiPicker::canDraw(e));

  LocalizationScope::apply(&window, QStringLiteral("en"));
  EXPECT_FALSE(picker->shownEmoji().contains(kCat));
  picker->setSearchText("cat face");
  EXPECT_TRUE(picker->shownEmoji().contains(kCat));
  const QString dir = QStringLiteral(VARNEL_TEST_ARTIFACTS_DIR "/emoji");
  QDir().mkpath(dir);
  test::drainEvents();
  EXPECT_TRUE(window.grab().save(dir + "/search_en_cat_face.png"));
}

}  // namespace
}  // namespace varnel::ui
