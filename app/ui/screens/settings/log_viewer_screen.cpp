/*
 * Collects log entries from two sources into one bounded list and shows them as filterable rows. A
 * timer copies what is new in the process log, and for an admin a web socket delivers server
 * frames; both end in append(), which adds the row, drops the oldest entry past the limit and
 * scrolls down. m_entries holds everything regardless of the filter, while the row layout holds
 * only what passes it, followed by a stretch that must stay last. refreshChrome() restyles bar,
 * strip and chips, refreshListState() only switches between list and empty page. leave() stops the
 * timer and lets go of the socket.
 */
#include "ui/screens/settings/log_viewer_screen.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkRequest>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebSocket>
#include <algorithm>

#include "core/json.h"
#include "server/api_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_app_bar.h"
#include "ui/widgets/mission_briefing_text.h"

namespace varnel::ui {

namespace {

// A client entry comes in the console's box, whose rules are as wide as a terminal: in a row
// they would hold the row wider than the list, and the lines wrapped inside it would run out of
// the box. The row is the entry's frame here, so the box's rules and side marks are left out;
// a copy takes the entry as it came.
QString shownText(const LogViewerScreen::LogEntry& entry) {
  // Server messages carry no box, so they are shown untouched. For a client entry of a top rule,
  // "│ hello" and a bottom rule, only "hello" remains.
  if (entry.isServer) return entry.message;
  static const QString side = QStringLiteral("\u2502 ");
  QStringList kept;
  for (const QString& line : entry.message.split('\n')) {
    if (line.startsWith(QChar(0x250C)) || line.startsWith(QChar(0x251C)) ||
        line.startsWith(QChar(0x2514))) {
      continue;
    }
    kept << (line.startsWith(side) ? line.mid(side.size()) : line);
  }
  return kept.join('\n');
}

using Level = LogViewerScreen::Level;

// This table, the names, the texts and m_chips share one index, so a new chip needs an entry at
// the same place in each. The empty level at index 0 is the chip that filters nothing.
constexpr std::array<std::optional<Level>, 6> kChipLevels{
    std::nullopt, Level::verbose, Level::debug, Level::info, Level::warning, Level::error};
constexpr const char* kChipNames[6] = {"all", "verbose", "debug", "info", "warning", "error"};
constexpr TextId kChipTexts[6] = {tid::logViewer::chipAll,     tid::logViewer::chipVerbose,
                                  tid::logViewer::chipDebug,   tid::logViewer::chipInfo,
                                  tid::logViewer::chipWarning, tid::logViewer::chipError};

QColor levelColor(Level level) {
  switch (level) {
    case Level::verbose:
      return QColor(0x9E, 0x9E, 0x9E);
    case Level::debug:
      return QColor(0x21, 0x96, 0xF3);
    case Level::info:
      return QColor(0x4C, 0xAF, 0x50);
    case Level::warning:
      return QColor(0xFF, 0x98, 0x00);
    case Level::error:
      return QColor(0xF4, 0x43, 0x36);
  }
  return Qt::gray;
}

TextId badgeText(Level level) {
  switch (level) {
    case Level::verbose:
      return tid::logViewer::badgeVerbose;
    case Level::debug:
      return tid::logViewer::badgeDebug;
    case Level::info:
      return tid::logViewer::badgeInfo;
    case Level::warning:
      return tid::logViewer::badgeWarning;
    case Level::error:
      return tid::logViewer::badgeError;
  }
  return tid::logViewer::badgeInfo;
}

QString rgba(QColor c, double alpha) {
  return QString("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(alpha, 0, 'f', 3);
}

// None of these cases yields verbose, so verbose entries can come only from server frames.
Level fromLogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return Level::debug;
    case LogLevel::info:
      return Level::info;
    case LogLevel::warning:
      return Level::warning;
    case LogLevel::error:
      return Level::error;
  }
  return Level::info;
}

// A big muted document for the empty list.
class DocumentIcon : public QWidget {
 public:
  DocumentIcon(const ThemeData* theme, QWidget* parent) : QWidget(parent), m_theme(theme) {
    setFixedSize(64, 64);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintIcon(p, Icon::document, QRectF(rect()), toQColor(m_theme->colorScheme.onSurfaceVariant));
  }

 private:
  const ThemeData* m_theme;
};

}  // namespace

LogViewerScreen::LogViewerScreen(ProviderContainer& container, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_theme(currentTheme(container)),
      m_themeWatch(container, [this] {
        // Assigned in place, because the icon of the empty page keeps a pointer to m_theme. Chips
        // and rows have their colours written into style sheets and must be made anew to follow.
        m_theme = currentTheme(m_container);
        refreshChrome();
        rebuildRows();
      }) {
  setObjectName("logViewerScreen");
  setProperty("themeRole", "page");
  setAttribute(Qt::WA_StyledBackground);
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  const std::optional<UserProfile>& profile = container.read(authProvider).profile;
  // Decided once, when the screen is built. A missing profile or role counts as not admin; then
  // m_link stays null and the strip hidden, which is why refreshChrome() tests m_link before
  // touching either.
  m_admin = profile && profile->role() == std::optional<std::string>("admin");

  const auto barColor = [this] { return toQColor(m_theme.appBar.foreground); };
  m_appBar = new PageAppBar(barColor, this);
  m_appBar->setObjectName("logViewerScreen.appBar");
  m_appBar->title()->setObjectName("logViewerScreen.title");
  if (m_admin) {
    m_link = new IconButton(Icon::linkOff, barColor);
    m_link->setObjectName("logViewerScreen.link");
    m_appBar->actions()->addWidget(m_link);
    connect(m_link, &QAbstractButton::clicked, this, [this] {
      if (m_connected) {
        disconnectServerLogs();
      } else {
        connectServerLogs();
      }
    });
  }
  m_clear = new IconButton(Icon::sweep, barColor);
  m_clear->setObjectName("logViewerScreen.clear");
  m_appBar->actions()->addWidget(m_clear);
  page->addWidget(m_appBar);
  connect(m_clear, &QAbstractButton::clicked, this, [this] { clearLogs(); });

  auto* chipScroll = new QScrollArea(this);
  chipScroll->setObjectName("logViewerScreen.filters");
  chipScroll->setFrameShape(QFrame::NoFrame);
  chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  chipScroll->setWidgetResizable(true);
  chipScroll->viewport()->setAutoFillBackground(false);
  auto* chipRow = new QWidget;
  chipRow->setAutoFillBackground(false);
  auto* chips = new QHBoxLayout(chipRow);
  chips->setContentsMargins(12, 8, 12, 8);
  chips->setSpacing(8);
  for (size_t i = 0; i < kChipLevels.size(); ++i) {
    auto* chip = new QPushButton(chipRow);
    chip->setObjectName(QString("logViewerScreen.chip.") + kChipNames[i]);
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    const std::optional<Level> level = kChipLevels[i];
    connect(chip, &QPushButton::clicked, this, [this, level] { setFilter(level); });
    chips->addWidget(chip);
    m_chips[i] = chip;
  }
  chips->addStretch(1);
  chipScroll->setWidget(chipRow);
  // Both members must be set before fitFilterBar() and the event filter use them.
  m_filterBar = chipScroll;
  m_chipRow = chipRow;
  // The chips' text size comes from the window (its font and style sheet follow the text scale)
  // and is known only once the screen stands in it: the bar follows the row's size as it changes.
  chipRow->installEventFilter(this);
  chipScroll->viewport()->installEventFilter(this);
  fitFilterBar();
  page->addWidget(chipScroll);

  m_strip = new QLabel(this);
  m_strip->setObjectName("logViewerScreen.strip");
  m_strip->setContentsMargins(16, 8, 16, 8);
  m_strip->setWordWrap(true);
  m_strip->setVisible(m_admin);
  page->addWidget(m_strip);

  m_scroll = new QScrollArea(this);
  m_scroll->setObjectName("logViewerScreen.list");
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setWidgetResizable(true);
  m_scroll->viewport()->setAutoFillBackground(false);
  m_rows = new QWidget;
  m_rows->setAutoFillBackground(false);
  m_rowLayout = new QVBoxLayout(m_rows);
  m_rowLayout->setContentsMargins(8, 4, 8, 8);
  m_rowLayout->setSpacing(2);
  // The stretch keeps a short list at the top and is always the last item. Rows go in before it,
  // and a count above 1 means that at least one row exists.
  m_rowLayout->addStretch(1);
  m_scroll->setWidget(m_rows);
  page->addWidget(m_scroll, 1);

  m_empty = new QWidget(this);
  m_empty->setObjectName("logViewerScreen.empty");
  auto* empty = new QVBoxLayout(m_empty);
  empty->addStretch(1);
  empty->addWidget(new DocumentIcon(&m_theme, m_empty), 0, Qt::AlignHCenter);
  m_emptyTitle = new QLabel(m_empty);
  m_emptyTitle->setProperty("textStyle", "titleMedium");
  m_emptyTitle->setAlignment(Qt::AlignCenter);
  m_emptyHint = new QLabel(m_empty);
  m_emptyHint->setProperty("textStyle", "caption");
  m_emptyHint->setAlignment(Qt::AlignCenter);
  m_emptyHint->setWordWrap(true);
  empty->addSpacing(8);
  empty->addWidget(m_emptyTitle);
  empty->addWidget(m_emptyHint);
  empty->addStretch(1);
  // Shares the place of the list: both have stretch 1, and refreshListState() shows exactly one of
  // them.
  page->addWidget(m_empty, 1);

  // Every event the process log holds now, then every 500 ms the ones that came since.
  copyNewEvents();
  m_copyTimer = new QTimer(this);
  m_copyTimer->setInterval(kCopyIntervalMs);
  connect(m_copyTimer, &QTimer::timeout, this, [this] { copyNewEvents(); });
  m_copyTimer->start();
  // Badge widths and font sizes are computed in pixels when a row or the strip is styled, so a new
  // text scale needs them built again.
  m_scaleSub = container.listen(textScaleProvider, [this](double, double) {
    refreshChrome();
    rebuildRows();
  });
  // Also builds the rows for entries that the first copy above may have stored without showing.
  retranslate();
}

LogViewerScreen::~LogViewerScreen() {
  // The subscriptions are closed by hand so that neither callback can run into a screen that is
  // being taken down.
  m_scaleSub.close();
  leave();
  m_themeWatch.close();
}

void LogViewerScreen::hideEvent(QHideEvent* event) {
  // Hidden under a pushed page it goes on; hidden because its navigator retired it, it is left.
  if (!isShown(this)) leave();
  QWidget::hideEvent(event);
}

// Can run twice, from hideEvent() and from the destructor: the second time m_socket is null and
// stopping a stopped timer does nothing. The timer is started only in the constructor, so a screen
// that was left copies no more events.
void LogViewerScreen::leave() {
  if (m_copyTimer) m_copyTimer->stop();
  m_connected = false;
  if (QWebSocket* socket = m_socket.data()) {
    // Closed with a close frame; the socket lives on until it has gone.
    m_socket = nullptr;
    // First cut the signals to this screen, then the parent link. Otherwise the closing would call
    // back into a screen on its way out, or the screen's destruction would delete the socket
    // before the close handshake is done.
    socket->disconnect(this);
    socket->setParent(nullptr);
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close();
    // The upper limit for a server that does not answer the close. The socket is the context
    // object, so the timer does nothing if it is already deleted.
    QTimer::singleShot(5000, socket, &QObject::deleteLater);
  }
}

// Derives the log address from the API's base address: https becomes wss, http becomes ws, and any
// other scheme, a missing host or a malformed address gives an empty URL, which
// connectServerLogs() takes as a reason not to connect.
QUrl LogViewerScreen::serverLogUrl(const std::string& baseUrl) {
  QUrl url(QString::fromStdString(baseUrl).trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return {};
  const QString scheme = url.scheme().toLower();
  if (scheme == "https") {
    url.setScheme("wss");
  } else if (scheme == "http") {
    url.setScheme("ws");
  } else {
    return {};
  }
  // Read and written back in encoded form, so that percent escapes in the base path survive.
  // Trailing slashes go first: "/app//" becomes "/app" before the log path is appended.
  QString path = url.path(QUrl::FullyEncoded);
  while (path.endsWith('/')) path.chop(1);
  url.setPath(path + kServerLogPath, QUrl::StrictMode);
  url.setQuery(QString());
  url.setFragment(QString());
  return url;
}

// Ignores case and accepts the usual short forms. Anything unknown becomes info, so "WARN" gives
// warning while "fatal" gives info.
LogViewerScreen::Level LogViewerScreen::parseLevel(const std::string& text) {
  const QString t = QString::fromStdString(text).toLower();
  if (t == "debug" || t == "dbg") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warn" || t == "warning") return Level::warning;
  if (t == "error" || t == "err") return Level::error;
  if (t == "verbose" || t == "trace") return Level::verbose;
  return Level::info;
}

LogViewerScreen::LogEntry LogViewerScreen::parseServerFrame(const QString& frame) {
  // The fallback for whatever is not the expected object: the whole frame as text at debug level,
  // so that nothing received is lost.
  const LogEntry raw{Level::debug, frame, true};
  const std::optional<OrderedJson> json = tryParseJson(frame.toStdString());
  if (!json || !json->is_object()) return raw;
  // Returns false only for a value that is present but not a string. A missing or null key is fine
  // and leaves the output empty.
  const auto text = [&](const char* key, std::optional<std::string>& out) {
    auto it = json->find(key);
    if (it == json->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::optional<std::string> level, message, time;
  // One field of the wrong type makes the whole frame raw, time included: a message of 5 shows the
  // frame at debug. An empty object passes and shows the frame at info, since level and message
  // have their own defaults below.
  if (!text("level", level) || !text("message", message) || !text("time", time)) return raw;
  LogEntry entry;
  entry.isServer = true;
  entry.level = level ? parseLevel(*level) : Level::info;
  entry.message = message ? QString::fromStdString(*message) : frame;
  return entry;
}

// Joins the lines of one event into one entry and strips the colour sequences, so a red "fail"
// between two escape codes arrives as plain "fail". The box stays in the message; shownText()
// leaves it out only for display.
LogViewerScreen::LogEntry LogViewerScreen::clientEntry(const varnel::LogEntry& event) {
  // The console's colour codes mean nothing in a list.
  static const QRegularExpression sgr(QStringLiteral("\x1b\\[[0-9;]*m"));
  QStringList lines;
  for (const std::string& line : event.lines) {
    lines << QString::fromStdString(line).remove(sgr);
  }
  return LogEntry{fromLogLevel(event.level), lines.join('\n'), false};
}

// Works out what is new by comparing two snapshots, since the process log is read as a whole each
// time. An event is recognised by its level, time and message together.
void LogViewerScreen::copyNewEvents() {
  const std::vector<varnel::LogEntry> events = LogService::instance().logs();
  std::vector<EventKey> keys;
  keys.reserve(events.size());
  for (const auto& e : events) keys.emplace_back(e.level, e.timeMicros, e.message);
  // The process log only drops at its front and adds at its back: what this copy shares with
  // the previous one is the longest end of that one that starts this one.
  size_t known = 0;
  // Longest overlap first. With A B C D before and C D E now, k = 3 compares B with C and fails, k
  // = 2 finds C D, and only E is fresh. Trying short ones first would copy repeated equal events
  // twice. With no overlap known stays 0 and everything is fresh.
  for (size_t k = std::min(m_lastCopy.size(), keys.size()); k > 0; --k) {
    if (m_lastCopy[m_lastCopy.size() - k] != keys[0]) continue;
    if (std::equal(m_lastCopy.end() - static_cast<std::ptrdiff_t>(k), m_lastCopy.end(),
                   keys.begin())) {
      known = k;
      break;
    }
  }
  std::vector<LogEntry> fresh;
  for (size_t i = known; i < events.size(); ++i) fresh.push_back(clientEntry(events[i]));
  // Replaced even when nothing is fresh, because the log may have dropped events at its front.
  m_lastCopy = std::move(keys);
  if (fresh.empty()) return;
  // While the screen is not shown, entries are only stored within the limit, without making
  // widgets or scrolling.
  if (!isShown(this)) {
    for (auto& e : fresh) m_entries.push_back(std::move(e));
    while (m_entries.size() > kMaxEntries) m_entries.pop_front();
    return;
  }
  append(std::move(fresh));
}

void LogViewerScreen::append(std::vector<LogEntry> entries) {
  // The same test decides about adding a row and about removing one, so both sides must use the
  // same filter; setFilter() rebuilds the rows whenever it changes.
  const auto passes = [this](const LogEntry& e) { return !m_filter || e.level == *m_filter; };
  for (auto& e : entries) {
    // The row is made before the entry is moved into the list, as the move leaves e without its
    // text.
    if (passes(e)) addRow(e);
    m_entries.push_back(std::move(e));
    // One entry is added per pass, so at most one has to go and the list never ends a pass above
    // kMaxEntries. If the oldest entry is filtered out, it has no row and only the entry is
    // dropped.
    if (m_entries.size() > kMaxEntries) {
      // Only the oldest row goes: rebuilding the full list for every entry past the limit
      // would stall the window while a busy log streams in.
      if (passes(m_entries.front()) && m_rowLayout->count() > 1) {
        QLayoutItem* item = m_rowLayout->takeAt(0);
        if (QWidget* w = item->widget()) {
          // deleteLater() waits for the event loop; hidden now, the old row cannot show in the
          // meantime. The layout item belongs to the caller after takeAt() and is deleted
          // separately.
          w->hide();
          w->deleteLater();
        }
        delete item;
      }
      m_entries.pop_front();
    }
  }
  // Only what the new entries change: restyling every chip per frame would cost a re-polish
  // of each for every line a busy server streams.
  refreshListState();
  scrollToEnd();
}

void LogViewerScreen::onFrame(const QString& text) {
  if (!isShown(this)) return;
  append({parseServerFrame(text)});
}

// Empties the process log itself, not just this view, and the server entries with it. The last
// copy goes too, so the next tick compares with nothing and takes what it finds as new.
void LogViewerScreen::clearLogs() {
  LogService::instance().clear();
  m_lastCopy.clear();
  m_entries.clear();
  rebuildRows();
  refreshChrome();
}

// Only the rows change. m_entries keeps the filtered-out entries, so switching back brings them
// all up again.
void LogViewerScreen::setFilter(std::optional<Level> level) {
  m_filter = level;
  rebuildRows();
  refreshChrome();
}

std::vector<LogViewerScreen::LogEntry> LogViewerScreen::visibleEntries() const {
  std::vector<LogEntry> out;
  for (const auto& e : m_entries) {
    if (!m_filter || e.level == *m_filter) out.push_back(e);
  }
  return out;
}

// Starts a handshake and returns; m_connected turns true only when the socket reports it. Does
// nothing for a user who is not admin, when already connected, or when no log address can be
// derived.
void LogViewerScreen::connectServerLogs() {
  if (!m_admin || m_connected) return;
  if (QWebSocket* pending = m_socket.data()) {
    // A handshake still under way may never end (a server that accepts and stays silent); the
    // button offers to connect all along, so a tap gives up on it and starts afresh.
    m_socket = nullptr;
    pending->disconnect(this);
    pending->abort();
    pending->deleteLater();
  }
  std::shared_ptr<ApiService> api = m_container.read(apiServiceProvider);
  const QUrl url = serverLogUrl(api->baseUrl());
  if (!url.isValid()) return;
  QNetworkRequest request(url);
  const std::string token = api->tokenStore().accessToken().value_or(std::string());
  request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token));

  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  socket->setSslConfiguration(api->sslConfiguration());
  // Both limits are needed, since one message can be made up of several frames.
  socket->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
  socket->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
  QPointer<QWebSocket> guard(socket);
  // Serves both error and disconnected, which may follow each other for one failure. The first
  // call clears m_socket, so the second finds no match and returns. Signals of a replaced socket
  // are turned away by the same test.
  const auto ended = [this, guard] {
    if (!guard || guard != m_socket) return;
    m_socket = nullptr;
    m_connected = false;
    // Not deleted directly, because this runs inside one of the socket's own signals.
    guard->deleteLater();
    if (isShown(this)) refreshChrome();
  };
  connect(socket, &QWebSocket::connected, this, [this, guard] {
    if (!guard || guard != m_socket) return;
    m_connected = true;
    if (isShown(this)) refreshChrome();
  });
  connect(socket, &QWebSocket::disconnected, this, ended);
  connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, ended);
  connect(socket, &QWebSocket::textMessageReceived, this, [this, guard](const QString& text) {
    if (guard && guard == m_socket) onFrame(text);
  });
  connect(socket, &QWebSocket::binaryMessageReceived, this, [this, guard](const QByteArray& bytes) {
    if (!guard || guard != m_socket || !isShown(this)) return;
    // Binary messages are not parsed as JSON; their bytes are read as UTF-8 and listed at debug
    // level.
    append({LogEntry{Level::debug, QString::fromUtf8(bytes), true}});
  });
  // Set before open(), because the handlers above ignore a socket that is not the current one.
  m_socket = socket;
  socket->open(request);
}

void LogViewerScreen::disconnectServerLogs() {
  if (QWebSocket* socket = m_socket.data()) {
    m_socket = nullptr;
    // The handlers are detached before closing, so the state and the chrome are updated here by
    // hand. Entries already received stay in the list.
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
  }
  m_connected = false;
  refreshChrome();
}

QAbstractButton* LogViewerScreen::linkButton() const { return m_link; }
QAbstractButton* LogViewerScreen::clearButton() const { return m_clear; }

QPushButton* LogViewerScreen::chip(std::optional<Level> level) const {
  for (size_t i = 0; i < kChipLevels.size(); ++i) {
    if (kChipLevels[i] == level) return m_chips[i];
  }
  return nullptr;
}

std::vector<QLabel*> LogViewerScreen::rowMessages() const {
  std::vector<QLabel*> out;
  for (int i = 0; i < m_rowLayout->count(); ++i) {
    QWidget* row = m_rowLayout->itemAt(i)->widget();
    // The stretch at the end is a layout item without a widget.
    if (!row) continue;
    if (auto* label = row->findChild<QLabel*>("message")) out.push_back(label);
  }
  return out;
}

// Removes everything except the closing stretch and adds a row for each passing entry, oldest
// first. It leaves the empty page and the clear button alone; those depend on m_entries and are
// the business of refreshListState().
void LogViewerScreen::rebuildRows() {
  while (m_rowLayout->count() > 1) {
    QLayoutItem* item = m_rowLayout->takeAt(0);
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (const auto& e : m_entries) {
    if (!m_filter || e.level == *m_filter) addRow(e);
  }
}

void LogViewerScreen::addRow(const LogEntry& entry) {
  const AppLocalizations& l = AppLocalizations::of(this);
  auto* row = new QWidget(m_rows);
  row->setObjectName(entry.isServer ? "logViewerScreen.serverRow" : "logViewerScreen.clientRow");
  row->setAttribute(Qt::WA_StyledBackground);
  if (entry.isServer) {
    // The dot in the object name is escaped, as a style sheet would otherwise read it as the start
    // of a class. Selecting by name keeps the tint off the badge and the message inside the row.
    row->setStyleSheet(QString("QWidget#logViewerScreen\\.serverRow { background: %1; "
                               "border-radius: 6px; }")
                           .arg(rgba(QColor(0x21, 0x96, 0xF3), 0.03)));
  }
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(8, 4, 8, 4);
  line->setSpacing(10);
  const QColor colour = levelColor(entry.level);
  auto* badge = new QLabel(l.text(badgeText(entry.level)), row);
  badge->setObjectName("badge");
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedWidth(scaledPixels(56));
  badge->setStyleSheet(QString("QLabel { color: %1; background: %2; border: 1px solid %3; "
                               "border-radius: 4px; font-size: %4px; font-weight: 700; "
                               "padding: 2px 0px; }")
                           .arg(colour.name(), rgba(colour, 0.12), rgba(colour, 0.5))
                           .arg(scaledPixels(11)));
  line->addWidget(badge, 0, Qt::AlignTop);
  auto* message = new QLabel(row);
  message->setObjectName("message");
  // Keeps the entry as it came, box included, next to the shortened text that the label shows.
  message->setProperty("plainText", entry.message);
  message->setTextFormat(Qt::RichText);
  // Rich text is needed for the line height, and so the message must be escaped: a "<b>" in a log
  // line would otherwise be taken as markup. pre-wrap keeps line breaks and runs of spaces.
  message->setText(QString("<div style=\"line-height: 140%; white-space: pre-wrap;\">%1</div>")
                       .arg(shownText(entry).toHtmlEscaped()));
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(scaledPixels(12));
  message->setFont(mono);
  message->setWordWrap(true);
  message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  message->setStyleSheet(
      QString("QLabel { color: %1; }").arg(toQColor(m_theme.colorScheme.onSurface).name()));
  // A policy of its own keeps the height following the width: without it the row is only as
  // high as the label's one-width hint, and the wrapped lines run out of the row's frame.
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  message->setSizePolicy(policy);
  line->addWidget(message, 1);
  // Before the last item, so that the stretch stays at the end.
  m_rowLayout->insertWidget(m_rowLayout->count() - 1, row);
}

void LogViewerScreen::refreshChrome() {
  const AppLocalizations& l = AppLocalizations::of(this);
  const ColorScheme& cs = m_theme.colorScheme;
  if (m_link) {
    m_link->setShownIcon(m_connected ? Icon::link : Icon::linkOff);
    m_link->setColorSource(
        m_connected
            ? IconButton::ColorSource([this] { return toQColor(m_theme.colorScheme.primary); })
            : IconButton::ColorSource([this] { return toQColor(m_theme.appBar.foreground); }));
    m_link->setToolTip(l.text(m_connected ? tid::logViewer::linkButtonConnected
                                          : tid::logViewer::linkButtonNotConnected));
    m_link->setAccessibleName(m_link->toolTip());
    const QColor tint = m_connected ? QColor(0x4C, 0xAF, 0x50) : QColor(0xFF, 0x98, 0x00);
    m_strip->setText(
        l.text(m_connected ? tid::logViewer::stripConnected : tid::logViewer::stripNotConnected));
    // The first arg call fills %1 to %3 and the second fills the remaining %4, whatever their
    // places in the text.
    m_strip->setStyleSheet(QString("QLabel { background: %1; color: %2; font-size: %4px; "
                                   "border-left: 4px solid %3; }")
                               .arg(rgba(tint, 0.18), toQColor(cs.onSurface).name(), tint.name())
                               .arg(scaledPixels(13)));
  }
  for (size_t i = 0; i < kChipLevels.size(); ++i) {
    QPushButton* chip = m_chips[i];
    // With no filter both sides are empty and compare equal, which selects the chip for all
    // levels.
    const bool selected = kChipLevels[i] == m_filter;
    // A click on the chip already selected unchecks it, as chips are checkable and in no exclusive
    // group. setFilter() ends here, and this puts the mark back.
    chip->setChecked(selected);
    const QColor tint = kChipLevels[i] ? levelColor(*kChipLevels[i]) : toQColor(cs.primary);
    chip->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: 1px solid %3; "
                                "border-radius: 8px; padding: 5px 14px; font-weight: %4; }"
                                "QPushButton:hover { background: %5; }")
                            .arg(selected ? rgba(tint, 0.22) : QString("transparent"),
                                 toQColor(cs.onSurface).name(),
                                 selected ? tint.name() : rgba(tint, 0.6), selected ? "600" : "400",
                                 rgba(tint, selected ? 0.28 : 0.1)));
  }
  refreshListState();
}

int LogViewerScreen::scaledPixels(double px) const {
  // Sizes set here do not inherit the root's text scale: they take it from the provider.
  return ui::scaledPixels(px, m_container.read(textScaleProvider));
}

// Clearing depends on all entries, the list only on the passing ones: with three info entries and
// the error filter, the empty page shows while the clear button stays enabled.
void LogViewerScreen::refreshListState() {
  m_clear->setEnabled(!m_entries.empty());
  const bool anyShown = std::any_of(m_entries.begin(), m_entries.end(), [this](const LogEntry& e) {
    return !m_filter || e.level == *m_filter;
  });
  m_scroll->setVisible(anyShown);
  m_empty->setVisible(!anyShown);
}

void LogViewerScreen::scrollToEnd() {
  QPointer<LogViewerScreen> self(this);
  // The scroll range grows only after the layout has taken in the new rows. Read at once,
  // maximum() would still be the old end. The screen may have gone by then, hence the guarded
  // pointer.
  QTimer::singleShot(50, this, [self] {
    if (!self || !isShown(self)) return;
    QScrollBar* bar = self->m_scroll->verticalScrollBar();
    if (platformDisablesAnimations()) {
      bar->setValue(bar->maximum());
      return;
    }
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(200);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(bar->value());
    animation->setEndValue(bar->maximum());
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

void LogViewerScreen::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_appBar->title()->setText(l.text(tid::logViewer::title));
  m_clear->setToolTip(l.text(tid::logViewer::clearButton));
  m_clear->setAccessibleName(m_clear->toolTip());
  for (size_t i = 0; i < kChipLevels.size(); ++i) m_chips[i]->setText(l.text(kChipTexts[i]));
  m_emptyTitle->setText(l.text(tid::logViewer::emptyList));
  m_emptyHint->setText(l.text(tid::logViewer::emptyListHint));
  refreshChrome();
  // The badges carry translated level names, so existing rows are made again too.
  rebuildRows();
}

bool LogViewerScreen::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  // The polish comes before the first showing, when the screen stands in its place, so texts set
  // in the constructor are looked up once more from there.
  if (event->type() == QEvent::Polish) retranslate();
  return QWidget::event(event);
}

bool LogViewerScreen::eventFilter(QObject* watched, QEvent* event) {
  // A layout request from the row means that the chips changed size, a resize of the viewport that
  // the scroll bar came or went. The event is passed on in both cases.
  if ((watched == m_chipRow && event->type() == QEvent::LayoutRequest) ||
      (m_filterBar && watched == m_filterBar->viewport() && event->type() == QEvent::Resize)) {
    fitFilterBar();
  }
  return QWidget::eventFilter(watched, event);
}

void LogViewerScreen::fitFilterBar() {
  // What the bar takes besides its viewport: the sideways scroll bar while the chips overflow.
  const int around = m_filterBar->viewport()->isVisible()
                         ? m_filterBar->height() - m_filterBar->viewport()->height()
                         : 0;
  // Settles after one pass: with a hint of 40 and a scroll bar of 12 the height becomes 56 and the
  // viewport 44, and the resize this causes gives 56 again.
  m_filterBar->setFixedHeight(m_chipRow->sizeHint().height() + 4 + std::max(0, around));
}

void LogViewerScreen::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

QWidget* createLogViewerScreen(ProviderContainer& container) {
  // Created without a parent, so the caller has to place or delete it.
  return new LogViewerScreen(container);
}

}  // namespace varnel::ui
