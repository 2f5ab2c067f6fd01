#pragma once
// Small pieces the sign-in, unlock and set-up screens share: the theme of the container, a
// button that shows a progress ring while its screen is busy, an error line, code-point
// counting, the dismissal guard of dialogs whose way out depends on their busy flag, and the
// shell's shared views as these screens place them.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "ui/provider_container.h"
#include "ui/theme/app_theme.h"

class QLineEdit;
class QVBoxLayout;

namespace varnel::ui {

class ProgressRing;

// The theme the root shows for the container's scheme and mode.
ThemeData themeOf(ProviderContainer& container);

// Lengths of passwords, passphrases and PINs count Unicode code points, not UTF-16 units.
int64_t codePointCount(const QString& text);
int64_t codePointCount(const std::string& utf8);

QString errorColorCss(const ThemeData& theme);

// A push button that, while busy, is disabled and shows a small ring instead of its label.
class BusyButton : public QPushButton {
 public:
  explicit BusyButton(QWidget* parent = nullptr);
  void setLabel(const QString& label);
  void setBusy(bool busy);
  bool busy() const { return m_busy; }
  ProgressRing* ring() const { return m_ring; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString m_label;
  bool m_busy = false;
  ProgressRing* m_ring;
};

// A wrapped plain-text label in the error colour, hidden while it has no text.
QLabel* makeErrorLabel(QWidget* parent, const char* objectName);
void setErrorText(QLabel* label, const std::optional<QString>& text);

// A password-style field with a visibility button at its end; toggled(hidden) reports flips.
QLineEdit* makeSecretField(QWidget* parent, const char* objectName, bool withVisibilityButton,
                           std::function<void()> onToggle = nullptr);
void setSecretHidden(QLineEdit* field, bool hidden);

// Keeps the dialog that holds content from closing by Escape or a tap on the scrim unless
// mayClose() allows it at that moment. escapeCloses: Escape closes the dialog (with no value)
// when allowed, also where the dialog itself was opened not dismissible.
void guardDialogDismissal(QWidget* content, std::function<bool()> mayClose,
                          bool escapeCloses = false);

// The content column of a dialog, laid out at most maxWidth wide at the height its content
// needs there; the content scrolls (vertically) where the frame is capped below that height.
QWidget* makeDialogContent(QWidget* inner, int maxWidth, const char* objectName);
// Once a dialog is open (and so styled by the window), lays its frame out again at the height
// its styled content needs.
void relayoutOpenDialog(QWidget* content);

// Runs one of a screen's operations to its end; a failure nobody else reports is logged with
// the screen's log prefix ("[Login] ", "[Vault] ").
Task<void> runLogged(std::string logPrefix, Task<void> task);

// A wrapped label with an object name and, if given, a text style.
QLabel* makeWrappedLabel(QWidget* parent, const char* objectName, const char* textStyle = nullptr);

// The frame the small set-up dialogs of the sign-in flow share: a column without margins, the
// busy flag and error line state, and a refresh on showing and on a language change. Subclasses
// build their widgets into column() and call refresh() at the end of their constructor.
class AuthDialog : public QWidget {
 public:
  bool busy() const { return m_busy; }
  const std::optional<QString>& errorText() const { return m_error; }

 protected:
  AuthDialog(ProviderContainer& container, const char* objectName, int spacing, QWidget* parent);

  QVBoxLayout* column() const { return m_column; }
  // The right-aligned row of buttons below a small gap.
  void addActions(std::initializer_list<QWidget*> buttons);
  // Brings every text and state in line with the dialog's state; a no-op once it is retired.
  virtual void refresh() = 0;

  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

  ProviderContainer& m_container;
  bool m_busy = false;
  std::optional<QString> m_error;

 private:
  QVBoxLayout* m_column;
};

// Opens content (from makeDialogContent) as a dialog, lays it out again once it is styled, runs
// onOpen while it is still open, and waits until it closes.
Task<void> openAuthDialog(QWidget* context, QWidget* content, bool barrierDismissible,
                          std::function<void()> onOpen = nullptr);

// ---- Shared views of the shell
QWidget* makeBrandLogo(QWidget* parent, int size);
QWidget* makeBrandByline(QWidget* parent);
QWidget* makeAppStatusBar(ProviderContainer& container, QWidget* parent);
// The product-name heading: plain text, or the typing heading in the tactical scheme.
QWidget* makeAppNameHeading(ProviderContainer& container, QWidget* parent);
// The reticle behind a page, shown only in the tactical scheme (updateSchemeBackground).
QWidget* makeSchemeBackground(QWidget* page);
void updateSchemeBackground(ProviderContainer& container, QWidget* background);

}  // namespace varnel::ui
