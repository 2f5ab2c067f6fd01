#include "ui/widgets/emoji_picker.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QRawFont>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <unordered_map>

#include "core/async/task.h"
#include "engine/channel_names.h"
#include "engine/channels.h"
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

struct Shown {
  QString emoji;
  const emoji::Entry* entry;
};

}  // namespace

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
  addCategory("recent", QStringLiteral("\u23F2"));
  for (const emoji::Category& c : emoji::categories()) {
    // The bar shows a symbol the fonts can draw, else the category's first drawable emoji.
    QString symbol = QString::fromUcs4(&c.symbol, 1);
    if (!canDraw(symbol)) {
      for (const emoji::Entry& e : c.entries) {
        if (canDraw(fromUcs4(e.codepoints))) {
          symbol = fromUcs4(e.codepoints);
          break;
        }
      }
    }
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
    QObject::connect(a, &QAction::triggered, this, [this, tone] { setSkinTone(tone); });
  }
  m_toneButton->setMenu(menu);
  bar->addWidget(m_toneButton);
  auto* backspace = new QToolButton(this);
  backspace->setObjectName("emojiPicker.backspace");
  backspace->setText(QStringLiteral("\u232B"));
  backspace->setAutoRaise(true);
  QObject::connect(backspace, &QToolButton::clicked, this, [this] {
    if (onBackspace) onBackspace();
  });
  bar->addWidget(backspace);
  column->addLayout(bar);

  m_body = new QStackedWidget(this);
  m_noRecents = new QLabel(QStringLiteral("No Recents"), m_body);
  m_noRecents->setObjectName("emojiPicker.noRecents");
  m_noRecents->setAlignment(Qt::AlignCenter);
  m_noRecents->setProperty("textStyle", "caption");
  m_grid = new QListWidget(m_body);
  m_grid->setObjectName("emojiPicker.grid");
  m_grid->setViewMode(QListView::IconMode);
  m_grid->setResizeMode(QListView::Adjust);
  m_grid->setMovement(QListView::Static);
  m_grid->setGridSize(QSize(38, 38));
  m_grid->setUniformItemSizes(true);
  m_grid->setFrameShape(QFrame::NoFrame);
  m_grid->setSelectionMode(QAbstractItemView::NoSelection);
  QFont gridFont = m_grid->font();
  gridFont.setPixelSize(24);
  m_grid->setFont(gridFont);
  QObject::connect(m_grid, &QListWidget::itemClicked, this,
                   [this](QListWidgetItem* item) { choose(item->text()); });
  m_body->addWidget(m_noRecents);
  m_body->addWidget(m_grid);
  column->addWidget(m_body, 1);

  m_search = new QLineEdit(this);
  m_search->setObjectName("emojiPicker.search");
  m_search->setPlaceholderText(QStringLiteral("Search"));
  m_search->setClearButtonEnabled(true);
  QObject::connect(m_search, &QLineEdit::textChanged, this, [this] { refresh(); });
  column->addWidget(m_search);

  setSkinTone(0);
  loadRecents();
  showCategory("recent");
}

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

void EmojiPicker::setSkinTone(int tone) {
  m_skinTone = std::clamp(tone, 0, 5);
  const QString hand = withTone(QString::fromUcs4(U"\U0001F44B", 1), true);
  m_toneButton->setText(canDraw(hand) ? hand : QStringLiteral("\u270B"));
  refresh();
}

void EmojiPicker::showCategory(std::string_view id) {
  m_category = QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
  for (QAbstractButton* b : m_categoryButtons->buttons()) {
    b->setChecked(b->objectName() == "emojiPicker.category." + m_category);
  }
  refresh();
}

void EmojiPicker::setSearchText(const QString& text) { m_search->setText(text); }

void EmojiPicker::refresh() {
  const QString query = m_search ? m_search->text().trimmed().toLower() : QString();
  QStringList shown;
  if (!query.isEmpty()) {
    for (const emoji::Category& c : emoji::categories()) {
      for (const emoji::Entry& e : c.entries) {
        const QString words = QString::fromUtf8(e.words.data(), static_cast<qsizetype>(e.words.size()));
        if (!words.contains(query)) continue;
        const QString emoji = withTone(fromUcs4(e.codepoints), e.takesSkinTone);
        if (canDraw(emoji) && !shown.contains(emoji)) shown << emoji;
      }
    }
  } else if (m_category == "recent") {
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
  m_body->setCurrentWidget(shown.isEmpty() && query.isEmpty() && m_category == "recent"
                               ? static_cast<QWidget*>(m_noRecents)
                               : m_grid);
}

void EmojiPicker::fillGrid(const QStringList& emoji) {
  m_grid->clear();
  for (const QString& e : emoji) {
    auto* item = new QListWidgetItem(e, m_grid);
    item->setTextAlignment(Qt::AlignCenter);
    item->setSizeHint(QSize(36, 36));
  }
}

QStringList EmojiPicker::shownEmoji() const {
  QStringList list;
  for (int i = 0; i < m_grid->count(); ++i) list << m_grid->item(i)->text();
  return list;
}

void EmojiPicker::choose(const QString& emoji) {
  m_recents.removeAll(emoji);
  m_recents.prepend(emoji);
  while (m_recents.size() > kMaxRecents) m_recents.removeLast();
  saveRecents();
  if (m_category == "recent" && m_search->text().trimmed().isEmpty()) refresh();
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
    if (!self || !reply.is_string()) co_return;
    const engine::Json list =
        engine::Json::parse(reply.get<std::string>(), nullptr, /*allow_exceptions=*/false);
    if (!list.is_array()) co_return;
    QStringList recents;
    for (const engine::Json& e : list) {
      // Bounded: a damaged value cannot flood the grid.
      if (recents.size() >= kMaxRecents) break;
      if (!e.is_string()) continue;
      const QString text = QString::fromStdString(e.get<std::string>());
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
