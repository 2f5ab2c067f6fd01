#pragma once
// The app's own log while it grows, filtered by level, with a button to empty it; for an
// administrator also the server's live log over a WebSocket, in the same list.
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/log_service.h"
#include "ui/provider_container.h"
#include "ui/widgets/current_theme.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class QWebSocket;

namespace varnel::ui {

class IconButton;
class PageAppBar;

class LogViewerScreen : public QWidget {
 public:
  enum class Level { verbose, debug, info, warning, error };

  struct LogEntry {
    Level level = Level::info;
    QString message;
    bool isServer = false;
    bool operator==(const LogEntry&) const = default;
  };

  static constexpr const char* kServerLogPath = "/api/v1/admin/logs/ws";
  static constexpr int kCopyIntervalMs = 500;
  // A frame larger than this is refused by the socket; the list keeps at most kMaxEntries,
  // dropping its oldest.
  static constexpr qint64 kMaxFrameBytes = 64 * 1024;
  static constexpr size_t kMaxEntries = 2000;

  explicit LogViewerScreen(ProviderContainer& container, QWidget* parent = nullptr);
  ~LogViewerScreen() override;

  // The socket address: the base URL with its scheme turned into the WebSocket one ("https" to
  // "wss", "http" to "ws"), host, port and path kept, the log path appended. Invalid for a base
  // URL without one of those schemes.
  static QUrl serverLogUrl(const std::string& baseUrl);
  // One server frame as a list entry.
  static LogEntry parseServerFrame(const QString& frame);
  static Level parseLevel(const std::string& text);
  // The client entry of one process-log event: its printed lines without terminal colours.
  static LogEntry clientEntry(const varnel::LogEntry& event);

  // Copies the process-log events that arrived since the last copy.
  void copyNewEvents();
  void clearLogs();
  void connectServerLogs();
  void disconnectServerLogs();
  void setFilter(std::optional<Level> level);

  const std::deque<LogEntry>& entries() const { return m_entries; }
  std::vector<LogEntry> visibleEntries() const;
  std::optional<Level> filter() const { return m_filter; }
  bool isAdmin() const { return m_admin; }
  bool isConnected() const { return m_connected; }
  QAbstractButton* linkButton() const;
  QAbstractButton* clearButton() const;
  QPushButton* chip(std::optional<Level> level) const;
  QLabel* strip() const { return m_strip; }
  QWidget* emptyView() const { return m_empty; }
  // The message labels of the rows shown now, top to bottom.
  std::vector<QLabel*> rowMessages() const;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Stops the copy and closes the connection for good.
  void leave();
  using EventKey = std::tuple<LogLevel, int64_t, std::string>;

  void append(std::vector<LogEntry> entries);
  void rebuildRows();
  void addRow(const LogEntry& entry);
  // The link button, strip and chips, then the list state.
  void refreshChrome();
  // The clear button and whether the list or the empty view shows.
  void refreshListState();
  void retranslate();
  void scrollToEnd();
  // The filter bar as high as its chips, and the sideways scroll bar when it shows.
  void fitFilterBar();
  void onFrame(const QString& text);
  // px logical pixels at the app's text scale.
  int scaledPixels(double px) const;

  ProviderContainer& m_container;
  ThemeData m_theme;
  ThemeWatch m_themeWatch;
  ProviderSubscription m_scaleSub;
  std::deque<LogEntry> m_entries;
  std::optional<Level> m_filter;
  bool m_admin = false;
  bool m_connected = false;
  QPointer<QWebSocket> m_socket;
  QTimer* m_copyTimer = nullptr;
  // The process-log events of the previous copy, to find where the new ones start.
  std::vector<EventKey> m_lastCopy;

  PageAppBar* m_appBar = nullptr;
  IconButton* m_link = nullptr;
  IconButton* m_clear = nullptr;
  QScrollArea* m_filterBar = nullptr;
  QWidget* m_chipRow = nullptr;
  std::array<QPushButton*, 6> m_chips{};
  QLabel* m_strip = nullptr;
  QScrollArea* m_scroll = nullptr;
  QWidget* m_rows = nullptr;
  QVBoxLayout* m_rowLayout = nullptr;
  QWidget* m_empty = nullptr;
  QLabel* m_emptyIcon = nullptr;
  QLabel* m_emptyTitle = nullptr;
  QLabel* m_emptyHint = nullptr;
};

}  // namespace varnel::ui
