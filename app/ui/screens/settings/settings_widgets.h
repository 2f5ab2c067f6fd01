#pragma once
// What the settings pages and their cards share: an icon view and a round icon button in a
// colour asked for at every paint, a card frame that follows the theme, the language and the
// text scale, a heading row, entry cards with a chevron, radio rows and a button that turns into
// a progress ring while its card is busy.
#include <QAbstractButton>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <vector>

#include "core/async/task.h"
#include "ui/provider_container.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"

class QHBoxLayout;
class QVBoxLayout;

namespace varnel::ui {

class ProgressRing;

// One icon in the colour its source gives at every paint.
class IconView : public QWidget {
 public:
  using ColorSource = std::function<QColor()>;
  IconView(Icon icon, ColorSource color, int size = 24, QWidget* parent = nullptr);
  Icon icon() const { return m_icon; }
  void setIcon(Icon icon);
  QColor color() const { return m_color(); }
  QSize sizeHint() const override { return {m_size, m_size}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Icon m_icon;
  ColorSource m_color;
  int m_size;
};

// A round, borderless button showing one icon, with a light circle under the mouse.
class RoundIconButton : public QAbstractButton {
 public:
  using ColorSource = std::function<QColor()>;
  // size: the button's square; iconSize: the icon's square, 8 px in from the top left.
  RoundIconButton(Icon icon, int size, int iconSize, ColorSource color, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Icon m_icon;
  int m_iconSize;
  ColorSource m_color;
};

// Text sizes of the settings pages, before the user's text scale.
namespace settings_text {
inline constexpr double kBody = 14;
inline constexpr double kSmall = 12;
inline constexpr double kTitle = 16;
inline constexpr double kHeadline = 22;
}  // namespace settings_text

namespace settings_layout {
// Between the chips or buttons of a row, and between the rows they wrap onto.
inline constexpr int kRowGap = 8;
}  // namespace settings_layout

// The frame of one card. It keeps the theme the app shows now, gives its labels fonts scaled by
// the text scale, and re-reads its texts on every language change.
class SettingsCard : public QFrame {
 public:
  explicit SettingsCard(ProviderContainer& container, QWidget* parent = nullptr);
  ~SettingsCard() override;

  ProviderContainer& container() const { return m_container; }
  const ThemeData& theme() const { return m_theme; }
  const ColorScheme& colors() const { return m_theme.colorScheme; }
  QVBoxLayout* body() const { return m_body; }

 protected:
  // A label whose font is px logical pixels times the text scale.
  QLabel* addText(double px, int weight = 400, QWidget* parent = nullptr);
  void scaleFont(QWidget* widget, double px, int weight = 400, bool italic = false);
  // The heading row: an icon in the primary colour and the title.
  QHBoxLayout* addHeading(Icon icon, QLabel** title);
  // Texts of the current language; called once built and at every language change.
  virtual void retranslate() {}
  // Colours of the current theme; called once built and at every theme change.
  virtual void restyle() {}
  void setTextColor(QLabel* label, Argb color);
  // Runs retranslate() and restyle() once the subclass is complete.
  void finishSetup();

  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void applyFonts();

  struct ScaledFont {
    QPointer<QWidget> widget;
    double px;
    int weight;
    bool italic;
  };
  ProviderContainer& m_container;
  ThemeData m_theme;
  QVBoxLayout* m_body;
  std::vector<ScaledFont> m_fonts;
  ThemeWatch m_themeWatch;
  ProviderSubscription m_scaleSub;
};

// A tappable card row: icon, title, a one-line explanation and a forward chevron.
class EntryCard : public SettingsCard {
 public:
  EntryCard(ProviderContainer& container, Icon icon, QWidget* parent = nullptr);
  void setTexts(const QString& title, const QString& line);
  // The icon in the error colour (destructive entries).
  void setDanger(bool danger) { m_danger = danger; }
  void setChevron(bool shown);
  void setOnClicked(std::function<void()> fn) { m_onClicked = std::move(fn); }
  QLabel* titleLabel() const { return m_title; }
  QLabel* lineLabel() const { return m_line; }
  void click();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  IconView* m_icon;
  IconView* m_chevron;
  QLabel* m_title;
  QLabel* m_line;
  bool m_danger = false;
  std::function<void()> m_onClicked;
};

// One row of a single choice: the radio mark, an optional icon (primary while selected), the
// title and an optional subtitle.
class RadioRow : public QAbstractButton {
 public:
  RadioRow(const ThemeData* theme, std::optional<Icon> icon, QWidget* parent = nullptr);
  void setSubtitle(const QString& text);
  QString subtitle() const { return m_subtitle; }
  void setScale(double scale);
  // The colour the row's icon is drawn in now.
  QColor iconColor() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Title and subtitle wrap onto further lines where the row is too narrow for them.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Where the texts start, after the radio mark and the icon.
  double textLeft() const { return m_icon ? 76 : 40; }
  QFont titleFont() const;
  QFont subtitleFont() const;
  // The heights of the wrapped title and subtitle in a row of this width.
  std::pair<double, double> textHeights(int width) const;

  const ThemeData* m_theme;
  std::optional<Icon> m_icon;
  QString m_subtitle;
  double m_scale = 1.0;
};

// A push button whose label goes onto further lines, broken at blanks and after hyphens, where
// its one line would not fit the width it gets.
class WrapTextButton : public QPushButton {
 public:
  explicit WrapTextButton(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return m_full; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The button's size for this label.
  QSize hintFor(const QString& text) const;
  // The label broken into lines that fit a button of this width.
  QString wrapped(int width) const;
  QStringList chunks() const;

  QString m_full;
};

// A push button with an icon that shows a small progress ring in the icon's place while busy.
class IconBusyButton : public WrapTextButton {
 public:
  explicit IconBusyButton(QWidget* parent = nullptr);
  void setBusy(bool busy);
  bool busy() const { return m_busy; }
  ProgressRing* ring() const { return m_ring; }
  void setIconSource(Icon icon, std::function<QColor()> color);
  void refreshIcon();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ProgressRing* m_ring;
  bool m_busy = false;
  std::optional<Icon> m_icon;
  std::function<QColor()> m_color;
};

}  // namespace varnel::ui

namespace varnel::ui {

// Starts body (a callable returning a Task) without waiting; the callable lives in the frame.
template <typename F>
void startTask(F body) {
  (void)async::detail::invokeOwned(std::move(body));
}

}  // namespace varnel::ui
