#pragma once
// The emoji picker under the composer: a category bar (recently used first), the grid of the
// chosen category and a search bar. It offers only emoji the installed fonts can draw. A chosen
// emoji goes to onEmoji, the delete key to onBackspace. The recently used emoji are kept in the
// platform's preference store, so they outlive the process. The search speaks the language of
// the picker's localization scope and follows it when it changes.
#include <QFrame>
#include <QString>
#include <QStringList>
#include <functional>
#include <string_view>

class QButtonGroup;
class QGridLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace varnel::ui {

class EmojiPicker : public QFrame {
 public:
  static constexpr int kHeight = 256;
  static constexpr int kMaxRecents = 28;
  // The preference key of the recently used emoji (a JSON array of texts, newest first).
  static constexpr const char* kRecentsKey = "emoji_picker.recent";

  explicit EmojiPicker(QWidget* parent = nullptr);

  std::function<void(const QString&)> onEmoji;
  std::function<void()> onBackspace;

  // Whether every code point of the emoji (joiners and variation selectors aside) has a glyph in
  // one of the installed fonts.
  static bool canDraw(const QString& emoji);

  // "recent" or a category id.
  void showCategory(std::string_view id);
  QString currentCategory() const { return m_category; }
  // Skin tone 0 (none) to 5, applied to the emoji that take one.
  void setSkinTone(int tone);
  int skinTone() const { return m_skinTone; }
  void setSearchText(const QString& text);
  // The language the search words are in now ("de", "en", "es" or "fr").
  QString searchLanguage() const;
  // Chooses an emoji as a tap on the grid does.
  void choose(const QString& emoji);
  // The emoji the grid shows now, in order.
  QStringList shownEmoji() const;
  const QStringList& recents() const { return m_recents; }
  QWidget* grid() const { return m_gridHost; }
  QLineEdit* searchField() const { return m_search; }

 private:
  void fillGrid(const QStringList& emoji);
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void refresh();
  QString withTone(const QString& base, bool takesTone) const;
  void loadRecents();
  void saveRecents();

  QString m_category = "recent";
  int m_skinTone = 0;
  QStringList m_recents;
  QButtonGroup* m_categoryButtons = nullptr;
  QToolButton* m_toneButton = nullptr;
  QStackedWidget* m_body = nullptr;
  QLabel* m_noRecents = nullptr;
  QScrollArea* m_grid = nullptr;
  QWidget* m_gridHost = nullptr;
  QGridLayout* m_gridLayout = nullptr;
  QStringList m_shown;
  int m_columns = 0;
  QLineEdit* m_search = nullptr;
};

}  // namespace varnel::ui
