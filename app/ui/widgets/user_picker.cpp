#include "ui/widgets/user_picker.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "server/auth_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/user_avatar.h"
#include "ui/widgets/wrap_layout.h"
#include "ui/widgets/wrapped_text.h"

namespace varnel::ui {

namespace {

// A row that runs its callback when clicked.
class ClickRow : public QFrame {
 public:
  ClickRow(std::function<void()> onClick, QWidget* parent)
      : QFrame(parent), m_onClick(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
      auto fn = m_onClick;  // the callback may rebuild the list and delete this row
      fn();
      return;
    }
    QFrame::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> m_onClick;
};

// The selection mark at the end of a row: a filled check or an empty ring.
class SelectionMark : public QWidget {
 public:
  SelectionMark(bool selected, QColor colour, QWidget* parent)
      : QWidget(parent), m_selected(selected), m_colour(colour) {
    setFixedSize(24, 24);
  }
  bool selected() const { return m_selected; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (m_selected)
      paintIcon(p, Icon::checkCircle, QRectF(rect()), m_colour);
    else
      paintIcon(p, Icon::circle, QRectF(rect()), palette().color(QPalette::Mid));
  }

 private:
  bool m_selected;
  QColor m_colour;
};

}  // namespace

namespace {
const QString kCloseMark = QStringLiteral("  \u2715");
}  // namespace

UserChip::UserChip(QString name, QWidget* parent) : QPushButton(parent), m_name(std::move(name)) {
  setToolTip(m_name);
  showName(m_name);
}

QSize UserChip::sizeHint() const {
  // As wide as the whole name would make it, whatever part of it is shown now.
  const QSize shown = QPushButton::sizeHint();
  const QFontMetrics fm = fontMetrics();
  return {shown.width() - fm.horizontalAdvance(m_shown + kCloseMark) +
              fm.horizontalAdvance(m_name + kCloseMark),
          shown.height()};
}

QSize UserChip::minimumSizeHint() const {
  // Room for an ellipsis and the close mark, so a narrow row never forces the page wider.
  const QSize full = sizeHint();
  const QFontMetrics fm = fontMetrics();
  const int cut = fm.horizontalAdvance(m_name) - fm.horizontalAdvance(QStringLiteral("\u2026"));
  return {full.width() - std::max(0, cut), full.height()};
}

void UserChip::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  fit();
}

void UserChip::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // The style sheet's font arrives after the first layout; the cut is measured in it.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fit();
}

void UserChip::fit() {
  const QFontMetrics fm = fontMetrics();
  const int padding = QPushButton::sizeHint().width() - fm.horizontalAdvance(m_shown + kCloseMark);
  const int room = width() - padding;
  QString fitted = m_name;
  if (fm.horizontalAdvance(m_name + kCloseMark) > room) {
    fitted = fm.elidedText(m_name, Qt::ElideRight,
                           std::max(room - fm.horizontalAdvance(kCloseMark), 0));
  }
  if (fitted != m_shown) showName(fitted);
}

void UserChip::showName(const QString& shown) {
  m_shown = shown;
  QString label = shown;
  // A button reads "&" as the mark of a shortcut key; in another user's name it is a letter.
  label.replace(QLatin1Char('&'), QStringLiteral("&&"));
  setText(label + kCloseMark);
}

UserPicker::UserPicker(ProviderContainer& container, std::set<std::string> excludedIds,
                       std::function<void(const UserSelection&)> onChanged, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_excluded(std::move(excludedIds)),
      m_onChanged(std::move(onChanged)) {
  setObjectName("userPicker");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  auto* fieldRow = new QHBoxLayout;
  auto* searchIcon = new QLabel(this);
  searchIcon->setPixmap(iconPixmapAt(Icon::search, 20, palette().color(QPalette::Text), 1.0));
  fieldRow->addWidget(searchIcon);
  m_field = new QLineEdit(this);
  m_field->setObjectName("userPicker.search");
  fieldRow->addWidget(m_field, 1);
  m_clear = new QToolButton(this);
  m_clear->setObjectName("userPicker.clear");
  m_clear->setText(QStringLiteral("\u2715"));
  m_clear->setAutoRaise(true);
  m_clear->hide();
  fieldRow->addWidget(m_clear);
  layout->addLayout(fieldRow);

  m_chips = new QWidget(this);
  m_chips->setObjectName("userPicker.chips");
  new WrapLayout(m_chips);
  layout->addWidget(m_chips);

  m_errorBox = new QFrame(this);
  m_errorBox->setObjectName("userPicker.error");
  auto* errorRow = new QHBoxLayout(m_errorBox);
  errorRow->addWidget(new QLabel(QStringLiteral("\u26A0"), m_errorBox));
  // The message comes from the server or the network layer: a "<" in it is a character, and a
  // word in it longer than the line is broken rather than cut at the edge.
  auto* errorLabel = new WrappedText(QString(), m_errorBox);
  errorLabel->setPreferredWidthLimit(kWrappedMessageWidth);
  errorLabel->setObjectName("userPicker.errorText");
  errorRow->addWidget(errorLabel, 1);
  layout->addWidget(m_errorBox);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  m_resultArea = new QWidget;
  m_resultArea->setObjectName("userPicker.results");
  m_resultLayout = new QVBoxLayout(m_resultArea);
  m_resultLayout->setContentsMargins(0, 0, 0, 0);
  m_resultLayout->setSpacing(0);
  scroll->setWidget(m_resultArea);
  layout->addWidget(scroll, 1);

  QObject::connect(m_field, &QLineEdit::textChanged, this, [this](const QString& text) {
    m_clear->setVisible(!text.isEmpty());
    (void)searchUsers(text);
  });
  QObject::connect(m_clear, &QToolButton::clicked, this, [this] {
    // Clearing the field reports the empty text through textChanged, which searches.
    m_field->clear();
  });
  render();
}

Task<void> UserPicker::searchUsers(QString text) {
  QPointer<UserPicker> self(this);
  // Answers can overtake each other: only the newest query's answer is shown (an older one
  // would put results for "bo" under "bob", or refill the list after the field was cleared).
  const uint64_t ticket = ++m_searchTicket;
  const std::string query = text.trimmed().toStdString();
  if (query.empty()) {
    m_results.clear();
    m_searching = false;
    render();
    co_return;
  }
  m_searching = true;
  render();
  std::shared_ptr<AuthService> auth = m_container.read(authServiceProvider);
  std::optional<ApiResult<std::vector<UserProfile>>> result;
  std::optional<QString> failure;
  try {
    result.emplace(co_await auth->listUsers(query));
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self || ticket != m_searchTicket) co_return;
  m_searching = false;
  if (failure) {
    m_error = AppLocalizations::of(this).text(tid::userPicker::searchFailed) + *failure;
  } else if (const auto* ok = result->ok()) {
    std::vector<Hit> hits;
    for (const UserProfile& p : ok->data) {
      if (m_excluded.count(p.id)) continue;
      // Each hit is a row with its own avatar load; a broad query must not build thousands.
      if (hits.size() >= kMaxResults) break;
      hits.push_back(
          Hit{p.id, p.displayName ? *p.displayName : p.email, p.email, p.avatarUrl.value_or("")});
    }
    m_results = std::move(hits);
  } else {
    m_error = QString::fromStdString(result->error()->message);
  }
  render();
}

bool UserPicker::isSelected(const std::string& id) const {
  for (const auto& [sid, name] : m_selection)
    if (sid == id) return true;
  return false;
}

void UserPicker::toggleUserSelection(const std::string& userId, const std::string& name) {
  auto it = std::find_if(m_selection.begin(), m_selection.end(),
                         [&](const auto& e) { return e.first == userId; });
  if (it != m_selection.end()) {
    m_selection.erase(it);
  } else {
    m_selection.emplace_back(userId, name);
  }
  const UserSelection copy = m_selection;
  render();
  if (m_onChanged) m_onChanged(copy);
}

void UserPicker::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) render();
}

void UserPicker::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The language comes from the scope the picker was put in, known only once it is placed.
  if (!m_shownOnce) {
    m_shownOnce = true;
    render();
  }
}

void UserPicker::render() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  m_field->setPlaceholderText(l10n.text(tid::userPicker::searchHint));

  QLayout* chipLayout = m_chips->layout();
  while (QLayoutItem* item = chipLayout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  for (const auto& [id, name] : m_selection) {
    auto* chip = new UserChip(
        name.empty() ? QString::fromStdString(id) : QString::fromStdString(name), m_chips);
    chip->setObjectName(QString::fromStdString("userPicker.chip." + id));
    chip->setProperty("buttonStyle", "outlined");
    const std::string chipId = id;
    const std::string chipName = name;
    QObject::connect(chip, &QPushButton::clicked, this,
                     [this, chipId, chipName] { toggleUserSelection(chipId, chipName); });
    chipLayout->addWidget(chip);
  }
  m_chips->setVisible(!m_selection.empty());

  m_errorBox->setVisible(m_error.has_value());
  if (m_error) {
    const ColorScheme scheme = currentTheme(m_container).colorScheme;
    m_errorBox->setStyleSheet(
        QString("QFrame#userPicker\\.error { background: %1; border-radius: 8px; } QLabel { "
                "color: %2; background: transparent; }")
            .arg(toQColor(scheme.errorContainer).name(), toQColor(scheme.onErrorContainer).name()));
    m_errorBox->findChild<QLabel*>("userPicker.errorText")->setText(*m_error);
  }
  buildSearchResults();
}

void UserPicker::buildSearchResults() {
  while (QLayoutItem* item = m_resultLayout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const AppLocalizations& l10n = AppLocalizations::of(this);
  if (m_searching) {
    m_resultLayout->addStretch();
    auto* ring = new ProgressRing(28, 3, m_resultArea);
    ring->setObjectName("userPicker.spinner");
    m_resultLayout->addWidget(ring, 0, Qt::AlignCenter);
    m_resultLayout->addStretch();
    return;
  }
  if (m_results.empty()) {
    auto* empty = new QLabel(m_field->text().isEmpty() ? l10n.text(tid::userPicker::enterName)
                                                       : l10n.text(tid::userPicker::noUsersFound),
                             m_resultArea);
    empty->setObjectName("userPicker.empty");
    empty->setProperty("textStyle", "caption");
    empty->setAlignment(Qt::AlignCenter);
    m_resultLayout->addStretch();
    m_resultLayout->addWidget(empty);
    m_resultLayout->addStretch();
    return;
  }
  const QColor primary = toQColor(currentTheme(m_container).colorScheme.primary);
  bool first = true;
  for (const Hit& hit : m_results) {
    if (!first) {
      auto* line = new QFrame(m_resultArea);
      line->setProperty("themeRole", "divider");
      line->setFixedHeight(1);
      m_resultLayout->addWidget(line);
    }
    first = false;
    const std::string id = hit.id;
    const std::string name = hit.name;
    auto* row = new ClickRow([this, id, name] { toggleUserSelection(id, name); }, m_resultArea);
    row->setObjectName(QString::fromStdString("userPicker.row." + hit.id));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 8, 8, 8);
    h->addWidget(
        new UserAvatar(m_container, hit.avatarUrl, QString::fromStdString(hit.name), 20, row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    // Names and addresses are other users' own words: shown as typed, never as markup.
    // Cut to the row's width: a long name or address must not push the mark out of sight.
    auto* nameLabel = new ElidedLabel(QString::fromStdString(hit.name), row);
    nameLabel->setObjectName("userPicker.name");
    QFont f = nameLabel->font();
    f.setWeight(QFont::Medium);
    nameLabel->setFont(f);
    texts->addWidget(nameLabel);
    auto* mail = new ElidedLabel(QString::fromStdString(hit.email), row);
    mail->setObjectName("userPicker.email");
    mail->setProperty("textStyle", "caption");
    texts->addWidget(mail);
    h->addLayout(texts, 1);
    auto* mark = new SelectionMark(isSelected(hit.id), primary, row);
    mark->setObjectName(isSelected(hit.id) ? "userPicker.selected" : "userPicker.unselected");
    h->addWidget(mark);
    m_resultLayout->addWidget(row);
  }
  m_resultLayout->addStretch();
}

}  // namespace varnel::ui
