/*
 * Keeps a category, a skin tone and a search text, and turns a change to one of them into a list
 * of emoji that refresh() computes and fillGrid() lays out as buttons. canDraw() is the gate on
 * the way: an emoji with a code point that no installed font has is left out. A click on the grid
 * ends in choose(), which reorders and saves the recents before it calls the owner. The recents
 * travel through coroutines over the preferences channel, so they may arrive when the picker is
 * already in use.
 */
#include "ui/widgets/emoji_picker.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QGridLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QRawFont>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <unordered_map>

#include "core/async/task.h"
#include "engine/channel_names.h"
#include "engine/channels.h"
#include "ui/l10n/app_localizations.h"
#include "ui/widgets/emoji_data.h"

namespace varnel::ui {

namespace {

QString fromUcs4(std::u32string_view cps) {
  return QString::fromUcs4(cps.data(), static_cast<qsizetype>(cps.size()));
}

// Code points that shape an emoji sequence but need no glyph of their own.
bool isJoiner(char32_t cp) {
  return cp == 0x200D || cp == 0xFE0F || cp == 0xFE0E || (cp >= 0xE0020 && cp <= 0xE007F);
}

// Opens one raw font per installed family on the first call and keeps the list for the life of the
// process, since canDraw() asks it about many code points. A family installed later is not seen.
const std::vector<QRawFont>& installedFonts() {
  static const std::vector<QRawFont> fonts = [] {
    std::vector<QRawFont> list;
    for (const QString& family : QFontDatabase::families()) {
      QFont font(family);
      font.setPixelSize(20);
      QRawFont raw = QRawFont::fromFont(font);
      if (raw.isValid()) list.push_back(raw);
    }
    return list;
  }();
  return fonts;
}

// Grid columns of 40-pixel cells for a picker this wide (margins and a scroll bar aside).
int columnsFor(int pickerWidth) { return std::max(1, (pickerWidth - 36) / 42); }

struct Shown {
  QString emoji;
  const emoji::Entry* entry;
};

}  // namespace

// Looks each code point up in a cache shared by all pickers and asks the fonts only on a miss. The
// code points may come from different fonts; a single one without a glyph rejects the whole text,
// and so does an empty text.
bool EmojiPicker::canDraw(const QString& text) {
  static std::unordered_map<uint32_t, bool> cache;
  const QList<uint> cps = text.toUcs4();
  if (cps.isEmpty()) return false;
  for (uint cp : cps) {
    if (isJoiner(cp)) continue;
    auto it = cache.find(cp);
    if (it == cache.end()) {
      bool found = false;
      for (const QRawFont& font : installedFonts()) {
        if (font.supportsCharacter(static_cast<char32_t>(cp))) {
          found = true;
          break;
        }
      }
      it = cache.emplace(cp, found).first;
    }
    if (!it->second) return false;
  }
  return true;
}

EmojiPicker::EmojiPicker(QWidget* parent) : QFrame(parent) {
  setObjectName("emojiPicker");
  setFixedHeight(kHeight);
  setProperty("themeRole", "card");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 4, 6, 6);
  column->setSpacing(4);

  auto* bar = new QHBoxLayout;
  bar->setSpacing(2);
  m_categoryButtons = new QButtonGroup(this);
  m_categoryButtons->setExclusive(true);
  auto addCategory = [&](const QString& id, const QString& symbol) {
    auto* b = new QToolButton(this);
    // showCategory() finds the button to check by this name, so the prefix here and there must
    // stay equal.
    b->setObjectName("emojiPicker.category." + id);
    b->setText(symbol);
    b->setCheckable(true);
    b->setAutoRaise(true);
    b->setToolTip(id);
    QFont f = b->font();
    f.setPixelSize(18);
    b->setFont(f);
    m_categoryButtons->addButton(b);
    bar->addWidget(b);
    QObject::connect(b, &QToolButton::clicked, this,
                     [this, id] { showCategory(id.toStdString()); });
  };
  // The recents' symbol: a clock where the fonts have one.
  QString clock = QStringLiteral("\u2605");
  // The star is both the start value and the last candidate, so the button has a symbol even when
  // none of these can be drawn.
  for (const char32_t cp : {U'\U0001F552', U'\u23F2', U'\u231A', U'\u2605'}) {
    if (canDraw(QString::fromUcs4(&cp, 1))) {
      clock = QString::fromUcs4(&cp, 1);
      break;
    }
  }
  addCategory("recent", clock);
  for (const emoji::Category& c : emoji::categories()) {
    // The bar shows a symbol the fonts can draw, else the category's first drawable emoji.
    QString symbol = QString::fromUcs4(&c.symbol, 1);
    if (!canDraw(symbol)) {
      symbol.clear();
      for (const emoji::Entry& e : c.entries) {
        if (canDraw(fromUcs4(e.codepoints))) {
          symbol = fromUcs4(e.codepoints);
          break;
        }
      }
    }
    // A category the fonts cannot draw at all is left out.
    if (symbol.isEmpty()) continue;
    addCategory(QString::fromUtf8(c.id.data(), static_cast<qsizetype>(c.id.size())), symbol);
  }
  bar->addStretch();
  m_toneButton = new QToolButton(this);
  m_toneButton->setObjectName("emojiPicker.skinTone");
  m_toneButton->setAutoRaise(true);
  m_toneButton->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(m_toneButton);
  static const char* kToneSwatches[6] = {"#FFCC22", "#F7DECE", "#F3D2A2",
                                         "#D5AB88", "#AF7E57", "#7C533E"};
  for (int tone = 0; tone <= 5; ++tone) {
    QPixmap swatch(16, 16);
    swatch.fill(QColor(kToneSwatches[tone]));
    QAction* a = menu->addAction(QIcon(swatch), tone == 0 ? QStringLiteral("-") :
                                                            QString::number(tone));
    // The tone is captured by value because the loop variable is gone by the time the action
    // fires. Entry 0, shown as "-", turns the tone off.
    QObject::connect(a, &QAction::triggered, this, [this, tone] { setSkinTone(tone); });
  }
  m_toneButton->setMenu(menu);
  bar->addWidget(m_toneButton);
  auto* backspace = new QToolButton(this);
  backspace->setObjectName("emojiPicker.backspace");
  backspace->setText(QStringLiteral("\u232B"));
  backspace->setAutoRaise(true);
  QObject::connect(backspace, &QToolButton::clicked, this, [this] {
    // Read at the moment of the click, so the owner may set or replace the callback after
    // construction.
    if (onBackspace) onBackspace();
  });
  bar->addWidget(backspace);
  column->addLayout(bar);

  m_body = new QStackedWidget(this);
  m_noRecents = new QLabel(QStringLiteral("No Recents"), m_body);
  m_noRecents->setObjectName("emojiPicker.noRecents");
  m_noRecents->setAlignment(Qt::AlignCenter);
  m_noRecents->setProperty("textStyle", "caption");
  m_grid = new QScrollArea(m_body);
  m_grid->setObjectName("emojiPicker.grid");
  m_grid->setWidgetResizable(true);
  m_grid->setFrameShape(QFrame::NoFrame);
  m_grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_gridHost = new QWidget(m_grid);
  m_gridLayout = new QGridLayout(m_gridHost);
  m_gridLayout->setContentsMargins(2, 2, 2, 2);
  m_gridLayout->setSpacing(2);
  m_grid->setWidget(m_gridHost);
  m_body->addWidget(m_noRecents);
  m_body->addWidget(m_grid);
  column->addWidget(m_body, 1);

  m_search = new QLineEdit(this);
  m_search->setObjectName("emojiPicker.search");
  m_search->setPlaceholderText(QStringLiteral("Search"));
  m_search->setClearButtonEnabled(true);
  QObject::connect(m_search, &QLineEdit::textChanged, this, [this] { refresh(); });
  column->addWidget(m_search);

  // These calls come last because they reach refresh() and the tone button, which need the widgets
  // created above. loadRecents() adds stored recents whenever the reply comes and refreshes again
  // by itself.
  setSkinTone(0);
  loadRecents();
  showCategory("recent");
}

// Returns the emoji with the current tone, or base unchanged when it takes none. Tone 1 reads
// kSkinTones[0], so U+270C U+FE0F becomes U+270C U+1F3FB. base needs at least one code point
// besides U+FE0F, because the insertion below is at index 1.
QString EmojiPicker::withTone(const QString& base, bool takesTone) const {
  if (!takesTone || m_skinTone == 0) return base;
  const char32_t tone = emoji::kSkinTones[m_skinTone - 1];
  QList<uint> cps = base.toUcs4();
  // The modifier follows the first code point (a text-style selector drops out).
  cps.removeAll(0xFE0F);
  cps.insert(1, tone);
  const QString toned = QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()),
                                          cps.size());
  // A font without tone glyphs would show the modifier as a separate swatch.
  return canDraw(toned) ? toned : base;
}

// Values outside 0 to 5 are clamped, which keeps the index into the swatches here and into
// kSkinTones in withTone() within range.
void EmojiPicker::setSkinTone(int tone) {
  m_skinTone = std::clamp(tone, 0, 5);
  static const char* kSwatch[6] = {"#FFCC22", "#F7DECE", "#F3D2A2", "#D5AB88", "#AF7E57", "#7C533E"};
  QPixmap swatch(18, 18);
  swatch.fill(Qt::transparent);
  {
    QPainter p(&swatch);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(kSwatch[m_skinTone]));
    p.drawEllipse(QRectF(2, 2, 14, 14));
  }
  m_toneButton->setIcon(QIcon(swatch));
  refresh();
}

void EmojiPicker::showCategory(std::string_view id) {
  m_category = QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
  // Qt ignores unchecking the checked button of an exclusive group; checking the matching one is
  // what releases the old one. An id without a button leaves the check mark where it was.
  for (QAbstractButton* b : m_categoryButtons->buttons()) {
    b->setChecked(b->objectName() == "emojiPicker.category." + m_category);
  }
  refresh();
}

void EmojiPicker::setSearchText(const QString& text) { m_search->setText(text); }

QString EmojiPicker::searchLanguage() const { return AppLocalizations::of(this).localeName(); }

void EmojiPicker::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // A new language (or a move into another scope) changes what the current query finds.
  if ((event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) &&
      m_search && !m_search->text().trimmed().isEmpty()) {
    refresh();
  }
}

// Works out what to show: a search text goes before the category, and the list then replaces the
// whole grid. Spaces alone count as no search.
void EmojiPicker::refresh() {
  const QString query = m_search ? m_search->text().trimmed() : QString();
  QStringList shown;
  if (!query.isEmpty()) {
    const std::string language = searchLanguage().toStdString();
    // Entries that give the same text once the tone is applied are shown once, at the place of the
    // first.
    QSet<QString> seen;
    for (const emoji::Entry* e : emoji::Search::forLanguage(language).find(query)) {
      const QString emoji = withTone(fromUcs4(e->codepoints), e->takesSkinTone);
      if (canDraw(emoji) && !seen.contains(emoji)) {
        seen.insert(emoji);
        shown << emoji;
      }
    }
  } else if (m_category == "recent") {
    // Recents are stored as they were chosen, tone included, so the current skin tone is not
    // applied to them.
    for (const QString& e : m_recents) {
      if (canDraw(e)) shown << e;
    }
  } else {
    for (const emoji::Category& c : emoji::categories()) {
      if (m_category != QString::fromUtf8(c.id.data(), static_cast<qsizetype>(c.id.size())))
        continue;
      for (const emoji::Entry& e : c.entries) {
        const QString emoji = withTone(fromUcs4(e.codepoints), e.takesSkinTone);
        if (canDraw(emoji) && !shown.contains(emoji)) shown << emoji;
      }
    }
  }
  if (!m_grid) return;
  fillGrid(shown);
  // The "No Recents" label is for an empty recents page only; a search without matches shows an
  // empty grid.
  m_body->setCurrentWidget(shown.isEmpty() && query.isEmpty() && m_category == "recent"
                               ? static_cast<QWidget*>(m_noRecents)
                               : m_grid);
}

void EmojiPicker::fillGrid(const QStringList& emoji) {
  m_shown = emoji;
  // takeAt() hands over the layout item but not its widget, so both are disposed of here.
  while (QLayoutItem* item = m_gridLayout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // The click handler of this very button may still be running (choose() refreshes the recents
      // page), so its deletion waits for the event loop, and hiding takes it off the screen until
      // then.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  constexpr int kCell = 40;
  // A picker 400 pixels wide gets (400 - 36) / 42 = 8 columns, 42 being a cell plus the spacing.
  // The result is at least 1, so the divisions below cannot be by zero.
  m_columns = columnsFor(width());
  QFont font = this->font();
  font.setPixelSize(24);
  for (int i = 0; i < emoji.size(); ++i) {
    auto* b = new QToolButton(m_gridHost);
    b->setText(emoji[i]);
    b->setFont(font);
    b->setAutoRaise(true);
    b->setFixedSize(kCell, kCell);
    const QString e = emoji[i];
    QObject::connect(b, &QToolButton::clicked, this, [this, e] { choose(e); });
    // With 8 columns, item 19 lands in row 2, column 3.
    m_gridLayout->addWidget(b, i / m_columns, i % m_columns);
  }
  m_gridLayout->setRowStretch(m_gridLayout->rowCount(), 1);
  m_gridLayout->setColumnStretch(m_columns, 1);
}

void EmojiPicker::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  const int columns = columnsFor(event->size().width());
  // Rebuilding all buttons is costly, so it happens only when the number of columns changes. This
  // also corrects the first grid, which was built before the picker had its real width.
  if (columns != m_columns) fillGrid(m_shown);
}

QStringList EmojiPicker::shownEmoji() const { return m_shown; }

// Moves the emoji to the front of the recents instead of listing it twice, and drops the oldest
// beyond kMaxRecents.
void EmojiPicker::choose(const QString& emoji) {
  m_recents.removeAll(emoji);
  m_recents.prepend(emoji);
  while (m_recents.size() > kMaxRecents) m_recents.removeLast();
  saveRecents();
  // Only a visible recents page changes its order; a category or a search result stays put under
  // the pointer.
  if (m_category == "recent" && m_search->text().trimmed().isEmpty()) refresh();
  // Called last, so nothing here touches the picker after the owner's code has run.
  if (onEmoji) onEmoji(emoji);
}

void EmojiPicker::loadRecents() {
  // Captureless: the coroutine frame keeps its parameters, not a lambda's captures.
  auto body = [](QPointer<EmojiPicker> self) -> Task<void> {
    engine::Json reply;
    try {
      reply = co_await engine::MethodChannel(engine::channels::kPreferences)
                  .invoke("getString", engine::Json{{"key", kRecentsKey}});
    } catch (...) {
      // No preference store (or a damaged one): the picker starts without recents.
      co_return;
    }
    // The pointer is null when the picker was destroyed while the reply was on its way.
    if (!self || !reply.is_string()) co_return;
    // Without exceptions, damaged JSON gives a discarded value, which is no array and ends the
    // load at the next check.
    const engine::Json list =
        engine::Json::parse(reply.get<std::string>(), nullptr, /*allow_exceptions=*/false);
    if (!list.is_array()) co_return;
    QStringList recents;
    for (const engine::Json& e : list) {
      // Bounded: a damaged value cannot flood the grid.
      if (recents.size() >= kMaxRecents) break;
      if (!e.is_string()) continue;
      const QString text = QString::fromStdString(e.get<std::string>());
      // The length is in UTF-16 units: a family of four takes 4 x 2 plus 3 joiners = 11, which
      // fits in 16.
      if (!text.isEmpty() && text.size() <= 16 && !recents.contains(text)) recents << text;
    }
    // Emoji chosen before the store answered come first.
    for (const QString& r : recents) {
      if (!self->m_recents.contains(r) && self->m_recents.size() < kMaxRecents)
        self->m_recents << r;
    }
    self->refresh();
  };
  (void)body(QPointer<EmojiPicker>(this));
}

// Writes the whole list each time, newest first. The JSON text goes into the coroutine by value,
// so the write needs neither this call's locals nor the picker once it has started.
void EmojiPicker::saveRecents() {
  engine::Json list = engine::Json::array();
  for (const QString& r : m_recents) list.push_back(r.toStdString());
  auto body = [](std::string value) -> Task<void> {
    try {
      (void)co_await engine::MethodChannel(engine::channels::kPreferences)
          .invoke("setString", engine::Json{{"key", kRecentsKey}, {"value", value}});
    } catch (...) {
      // Recents are a convenience; a store that refuses them loses nothing else.
    }
  };
  (void)body(list.dump());
}

}  // namespace varnel::ui
