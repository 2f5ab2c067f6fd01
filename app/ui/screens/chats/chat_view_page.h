#pragma once
// The page of one open chat over ChatDetailScreenState: the app bar with the chat's title and
// actions (trust icon, calls, group settings or the direct chat's menu), then either the trust
// gate or the conversation: the send-error banner, the timeline of messages and call records
// with day separators, and the composer with the emoji picker. The page only shows the state and
// forwards input; the logic lives in the state.
#include <QAbstractButton>
#include <QDate>
#include <QPushButton>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task_scope.h"
#include "ui/provider_container.h"
#include "ui/screens/settings/settings_widgets.h"
#include "ui/state/chat_view_state.h"
#include "ui/widgets/composer_field.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"

class QLabel;
class QLineEdit;
class QToolButton;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QFrame;

namespace varnel::ui {


class EmojiPicker;
class MissionBriefingText;

class ChatDetailScreen : public QWidget {
 public:
  ChatDetailScreen(ProviderContainer& container, std::string chatId, std::string chatName,
                   bool isGroup, QWidget* parent = nullptr);
  ~ChatDetailScreen() override;

  const std::shared_ptr<ChatDetailScreenState>& state() const { return m_state; }

  // For tests and the later page: the parts of the view.
  ComposerField* composer() const { return m_composer; }
  EmojiPicker* emojiPicker() const { return m_emojiPicker; }
  QPushButton* emojiToggle() const { return m_emojiToggle; }
  QAbstractButton* trustButton() const { return m_trustButton; }
  QAbstractButton* audioCallButton() const { return m_audioButton; }
  QAbstractButton* videoCallButton() const { return m_videoButton; }
  QAbstractButton* groupSettingsButton() const { return m_groupSettingsButton; }
  QToolButton* menuButton() const { return m_menuButton; }
  QWidget* titleArea() const { return m_titleArea; }
  MissionBriefingText* titleLabel() const { return m_title; }
  QLabel* groupCaption() const { return m_groupCaption; }
  QWidget* emptyView() const { return m_emptyView; }
  // Runs a direct chat's menu entry: "safety_number", "reset_session" or "delete".
  void runMenu(const QString& value);
  QPushButton* sendButton() const { return m_sendButton; }
  // Under the composer while its text is too long to send.
  QLabel* composerNotice() const { return m_composerNotice; }
  QListWidget* timeline() const { return m_timeline; }
  QLabel* banner() const { return m_bannerText; }
  QFrame* bannerBox() const { return m_banner; }
  QPushButton* bannerAction() const { return m_bannerAction; }
  QWidget* directGate() const { return m_directGate; }
  QWidget* groupGate() const { return m_groupGate; }
  // Shown instead of the conversation once the user is no longer in the group.
  QWidget* removedNotice() const { return m_removedNotice; }
  // Offers the jump to the messages that came while the reader was scrolled up.
  QPushButton* newMessagesPill() const { return m_newMessagesPill; }
  QPushButton* removedBackButton() const { return m_removedBack; }
  QWidget* conversation() const { return m_conversation; }
  QPushButton* gateButton() const { return m_gateButton; }
  QLabel* loadErrorLabel() const { return m_errorText; }
  QWidget* spinnerView() const { return m_spinnerView; }
  // Redraws from the state.
  void render();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  void buildRemovedNotice();
  void renderTimeline();
  void renderHeader();
  void relayoutTimeline();
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void renderGroupGate();
  void renderComposerNotice();

  ProviderContainer& m_container;
  std::shared_ptr<ChatDetailScreenState> m_state;
  bool m_opened = false;
  // What the page reads of the app, taken while its container is surely alive (a state change,
  // a theme change); palette and language changes redraw from these alone.
  void refreshFromContainer();
  ThemeData m_theme;
  AppThemeScheme m_scheme = AppThemeScheme::modern;
  std::optional<std::string> m_userId;
  std::unique_ptr<ThemeWatch> m_themeWatch;
  // One row of the timeline and what it draws. Rows change in place by key (a message's or a
  // call's id, a separator's day): a refresh rebuilds only the rows whose drawing changed, and
  // a row is built only when it comes near the view.
  struct RowSpec {
    enum Kind { separatorRow, messageRow, callRow } kind = messageRow;
    std::string key;
    // separator: its day, the day it was drawn on ("Today", "Yesterday") and its first entry
    QDate day;
    QDate today;
    QDateTime instant;
    // message: what its bubble draws
    DisplayMessage message;
    std::optional<QString> senderName;
    int shownChars = 0;
    // call
    Call call;
    std::optional<std::string> userId;
    bool operator==(const RowSpec& o) const {
      return kind == o.kind && key == o.key && day == o.day && today == o.today &&
             message == o.message && senderName == o.senderName && shownChars == o.shownChars &&
             call == o.call && userId == o.userId;
    }
  };
  struct TimelineRow {
    RowSpec spec;
    QListWidgetItem* item = nullptr;
    bool built = false;
  };
  std::vector<RowSpec> timelineRows() const;
  QSize estimatedSize(const RowSpec& spec) const;
  void buildRow(TimelineRow& row);
  void buildRowsInView();
  // A theme or language change: every row draws anew.
  void forgetTimelineRows();
  std::vector<TimelineRow> m_rows;
  bool m_buildingRows = false;
  // Where the timeline stood when its rows were forgotten (a theme or language change).
  std::optional<int> m_keptPosition;
  // Characters shown of each long message the user asked to see more of.
  std::map<std::string, int> m_shownChars;

  MissionBriefingText* m_title = nullptr;
  QWidget* m_titleArea = nullptr;
  QLabel* m_groupCaption = nullptr;
  QLabel* m_editIcon = nullptr;
  QPushButton* m_trustButton = nullptr;
  QPushButton* m_audioButton = nullptr;
  QPushButton* m_videoButton = nullptr;
  QPushButton* m_groupSettingsButton = nullptr;
  QToolButton* m_menuButton = nullptr;
  QWidget* m_emptyView = nullptr;
  QLabel* m_bannerIcon = nullptr;
  QPushButton* m_bannerClose = nullptr;
  QPushButton* m_bannerAction = nullptr;
  QPushButton* m_emojiToggle = nullptr;
  EmojiPicker* m_emojiPicker = nullptr;
  QWidget* m_inputBar = nullptr;
  QPushButton* m_retryButton = nullptr;
  QLabel* m_emptyIcon = nullptr;
  QLabel* m_errorIcon = nullptr;
  QStackedWidget* m_body = nullptr;
  QWidget* m_conversation = nullptr;
  QWidget* m_directGate = nullptr;
  QWidget* m_groupGate = nullptr;
  QWidget* m_removedNotice = nullptr;
  QPushButton* m_newMessagesPill = nullptr;
  QLabel* m_removedIcon = nullptr;
  QPushButton* m_removedBack = nullptr;
  QLabel* m_directGateText = nullptr;
  QLabel* m_gateShield = nullptr;
  QLabel* m_groupShield = nullptr;
  WrapTextButton* m_gateButton = nullptr;
  QVBoxLayout* m_groupCards = nullptr;
  QFrame* m_banner = nullptr;
  QLabel* m_bannerText = nullptr;
  QStackedWidget* m_timelineStack = nullptr;
  QWidget* m_spinnerView = nullptr;
  QWidget* m_errorView = nullptr;
  QLabel* m_errorText = nullptr;
  QListWidget* m_timeline = nullptr;
  ComposerField* m_composer = nullptr;
  QPushButton* m_sendButton = nullptr;
  QLabel* m_composerNotice = nullptr;
  // What this page started only to show something (loads, pages it opens); a send, a call or a
  // confirmed change runs on when the page goes. Last, so it goes first.
  async::TaskScope m_tasks;
};

}  // namespace varnel::ui
