#include "ui/screens/signin/auth_screen_support.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "core/log_service.h"
#include "storage/error_text.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/dialogs.h"
#include "ui/providers.h"
#include "ui/widgets/app_status_bar.h"
#include "ui/widgets/brand.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/mission_briefing_text.h"
#include "ui/widgets/page_scroll.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/tactical_reticle_background.h"

namespace varnel::ui {

ThemeData themeOf(ProviderContainer& container) { return currentTheme(container); }

int64_t codePointCount(const QString& text) {
  int64_t n = 0;
  for (int i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    ++n;
  }
  return n;
}

int64_t codePointCount(const std::string& utf8) {
  return codePointCount(QString::fromStdString(utf8));
}

QString errorColorCss(const ThemeData& theme) {
  return toQColor(theme.colorScheme.error).name(QColor::HexArgb);
}

Task<void> runLogged(std::string logPrefix, Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    LogService::instance().w(logPrefix + errorTextForm(std::current_exception()));
  }
}

QLabel* makeWrappedLabel(QWidget* parent, const char* objectName, const char* textStyle) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  if (textStyle) label->setProperty("textStyle", textStyle);
  return label;
}

// ---- AuthDialog

AuthDialog::AuthDialog(ProviderContainer& container, const char* objectName, int spacing,
                       QWidget* parent)
    : QWidget(parent), m_container(container), m_column(new QVBoxLayout(this)) {
  setObjectName(objectName);
  m_column->setContentsMargins(0, 0, 0, 0);
  m_column->setSpacing(spacing);
}

void AuthDialog::addActions(std::initializer_list<QWidget*> buttons) {
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  for (QWidget* button : buttons) actions->addWidget(button);
  m_column->addSpacing(6);
  m_column->addLayout(actions);
}

void AuthDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void AuthDialog::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

Task<void> openAuthDialog(QWidget* context, QWidget* content, bool barrierDismissible,
                          std::function<void()> onOpen) {
  QPointer<QWidget> alive(content);
  auto shown = showDialog(context, content, DialogOptions{barrierDismissible});
  if (alive) {
    relayoutOpenDialog(content);
    if (onOpen) onOpen();
  }
  (void)co_await std::move(shown);
}

// ---- BusyButton

BusyButton::BusyButton(QWidget* parent)
    : QPushButton(parent), m_ring(new ProgressRing(18, 2, this)) {
  m_ring->hide();
  m_ring->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BusyButton::setLabel(const QString& label) {
  m_label = label;
  if (!m_busy) setText(label);
  // The button keeps the width of its label while the ring stands in for it.
  setMinimumWidth(0);
}

void BusyButton::setBusy(bool busy) {
  if (busy == m_busy) return;
  m_busy = busy;
  if (busy) {
    setMinimumWidth(width());
    setText(QString());
  } else {
    setMinimumWidth(0);
    setText(m_label);
  }
  setEnabled(!busy);
  m_ring->setVisible(busy);
  resizeEvent(nullptr);
}

void BusyButton::resizeEvent(QResizeEvent* event) {
  if (event) QPushButton::resizeEvent(event);
  m_ring->move((width() - m_ring->width()) / 2, (height() - m_ring->height()) / 2);
}

// ---- Labels and fields

QLabel* makeErrorLabel(QWidget* parent, const char* objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setProperty("textStyle", "error");
  // Error lines quote server messages and failure texts: never read them as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->hide();
  return label;
}

void setErrorText(QLabel* label, const std::optional<QString>& text) {
  label->setText(text.value_or(QString()));
  label->setVisible(text.has_value());
}

namespace {
QIcon visibilityIcon(bool hidden, const QColor& color) {
  return QIcon(iconPixmapAt(hidden ? Icon::visibilityOff : Icon::visibility, 24, color, 1.0));
}
}  // namespace

QLineEdit* makeSecretField(QWidget* parent, const char* objectName, bool withVisibilityButton,
                           std::function<void()> onToggle) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(objectName);
  field->setEchoMode(QLineEdit::Password);
  if (withVisibilityButton) {
    auto* action = field->addAction(visibilityIcon(true, field->palette().color(QPalette::Text)),
                                    QLineEdit::TrailingPosition);
    action->setObjectName(QString(objectName) + ".visibility");
    QObject::connect(action, &QAction::triggered, field, [onToggle] {
      if (onToggle) onToggle();
    });
  }
  return field;
}

void setSecretHidden(QLineEdit* field, bool hidden) {
  field->setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
  for (QAction* a : field->actions()) {
    if (a->objectName().endsWith(".visibility")) {
      a->setIcon(visibilityIcon(hidden, field->palette().color(QPalette::Text)));
    }
  }
}

// ---- Dialog dismissal

namespace {

DialogLayer* layerOf(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* layer = dynamic_cast<DialogLayer*>(w)) return layer;
  }
  return nullptr;
}

bool within(const QObject* obj, const QWidget* widget) {
  for (const QObject* o = obj; o; o = o->parent()) {
    if (o == widget) return true;
  }
  return false;
}

// An application filter installed after the dialog layer's own, so it sees Escape and taps on
// the scrim first.
class DismissalGuard : public QObject {
 public:
  DismissalGuard(QWidget* content, std::function<bool()> mayClose, bool escapeCloses)
      : QObject(content),
        m_content(content),
        m_mayClose(std::move(mayClose)),
        m_escapeCloses(escapeCloses) {
    qApp->installEventFilter(this);
  }
  ~DismissalGuard() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!m_content) return false;
    DialogLayer* layer = layerOf(m_content);
    if (!layer || layer->topContent() != m_content) return false;
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && within(watched, layer)) {
      if (!m_mayClose()) return true;
      if (m_escapeCloses) {
        DialogLayer::closeDialogOf(m_content);
        return true;
      }
      return false;
    }
    if (event->type() == QEvent::MouseButtonPress && watched == layer) {
      return !m_mayClose();
    }
    return false;
  }

 private:
  QPointer<QWidget> m_content;
  std::function<bool()> m_mayClose;
  bool m_escapeCloses;
};

}  // namespace

void guardDialogDismissal(QWidget* content, std::function<bool()> mayClose, bool escapeCloses) {
  new DismissalGuard(content, std::move(mayClose), escapeCloses);
}

// ---- Dialog content

namespace {

// The content column of a dialog: as wide as allowed, as high as its content there. The content
// lies in a scroll area, so that where the layer caps the frame below that height (a small
// window) it scrolls instead of being squeezed or cut off; with room it looks the same. The
// column has no layout of its own: a layout would answer the frame's height-for-width question
// in its place, and the scroll area has no answer.
class DialogColumn : public QWidget {
 public:
  DialogColumn(QWidget* inner, int maxWidth)
      : m_inner(inner), m_scroll(new QScrollArea(this)), m_maxWidth(maxWidth) {
    m_scroll->setObjectName("dialogContent.scroll");
    // Frameless, and the dialog's card shows through.
    showPageThrough(m_scroll);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The dialog's first field takes the focus, not the area around it.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // The area gives the content its width and the height it needs at that width. Its minimum
    // size would count instead (wrapped labels guess theirs at a narrower width), and a narrow
    // window would cut it off at the side rather than squeeze it as without the area.
    inner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_scroll->setWidget(inner);
    // setWidget turns the content's background on.
    inner->setAutoFillBackground(false);
    inner->installEventFilter(this);
    setMaximumWidth(maxWidth);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    return m_inner->hasHeightForWidth() ? m_inner->heightForWidth(width)
                                        : m_inner->sizeHint().height();
  }
  QSize sizeHint() const override { return QSize(m_maxWidth, heightForWidth(m_maxWidth)); }
  QSize minimumSizeHint() const override { return m_scroll->minimumSizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    m_scroll->setGeometry(rect());
    updateScrollBar();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == m_inner && event->type() == QEvent::LayoutRequest) updateScrollBar();
    return false;
  }

 private:
  // The bar shows only while the content does not fit at the full width. Left to the area, a bar
  // once shown would stay: the content is higher at the width the bar leaves it.
  void updateScrollBar() {
    const bool fits = heightForWidth(width()) <= height();
    m_scroll->setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
  }

  QWidget* m_inner;
  QScrollArea* m_scroll;
  int m_maxWidth;
};

}  // namespace

QWidget* makeDialogContent(QWidget* inner, int maxWidth, const char* objectName) {
  auto* column = new DialogColumn(inner, maxWidth);
  column->setObjectName(objectName);
  return column;
}

void relayoutOpenDialog(QWidget* content) {
  DialogLayer* layer = layerOf(content);
  if (!layer) return;
  content->ensurePolished();
  for (QWidget* w : content->findChildren<QWidget*>()) w->ensurePolished();
  for (QLayout* l : content->findChildren<QLayout*>()) l->invalidate();
  if (content->layout()) content->layout()->invalidate();
  for (QWidget* w = content; w && w != layer; w = w->parentWidget()) {
    if (w->layout()) w->layout()->invalidate();
    w->updateGeometry();
  }
  QResizeEvent resize(layer->size(), layer->size());
  QApplication::sendEvent(layer, &resize);
}

// ---- Shared views of the shell

QWidget* makeBrandLogo(QWidget* parent, int size) { return new BrandLogo(size, parent); }

QWidget* makeBrandByline(QWidget* parent) { return new BrandByline(parent); }

QWidget* makeAppStatusBar(ProviderContainer& container, QWidget* parent) {
  return new AppStatusBar(container, parent);
}

QWidget* makeAppNameHeading(ProviderContainer& container, QWidget* parent) {
  const AppThemeScheme scheme = container.read(themeSchemeProvider);
  const QString name = AppLocalizations::of(parent).text(tid::login::appName);
  QLabel* label = nullptr;
  if (scheme == AppThemeScheme::tactical) {
    label =
        new MissionBriefingText(name, true, parent, MissionBriefingText::kDefaultCharDelayMs, true);
    label->setObjectName("missionBriefingText");
  } else {
    label = new QLabel(name, parent);
    label->setObjectName("appName");
  }
  label->setAlignment(Qt::AlignCenter);
  QFont f = label->font();
  f.setPixelSize(scaledTextPixels(label, 28));
  const std::optional<std::string> family = previewFontFamily(scheme);
  if (family) f.setFamily(QString::fromStdString(*family));
  f.setWeight(family ? QFont::Normal : QFont::Bold);
  if (auto spacing = accentLetterSpacing(scheme)) {
    f.setLetterSpacing(QFont::AbsoluteSpacing, *spacing);
  }
  label->setFont(f);
  return label;
}

QWidget* makeSchemeBackground(QWidget* page) {
  auto* background = new TacticalReticleBackground(page);
  background->hide();
  return background;
}

void updateSchemeBackground(ProviderContainer& container, QWidget* background) {
  background->setVisible(container.read(themeSchemeProvider) == AppThemeScheme::tactical);
  background->lower();
}

}  // namespace varnel::ui
