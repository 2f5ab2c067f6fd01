#pragma once
// The page of one open chat over ChatDetailScreenState: a title, the send-error banner, the
// timeline (spinner, error view with "Retry", or the messages with failed bubbles), a text field
// with a send button, and in place of all but the title the trust gate while the chat is not
// secured. The page only shows the state and forwards input; the logic lives in the state.
#include <QWidget>
#include <memory>
#include <string>

#include "ui/provider_container.h"
#include "ui/screens/chat_view_state.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QFrame;

namespace varnel::ui {

class ChatDetailScreen : public QWidget {
 public:
  ChatDetailScreen(ProviderContainer& container, std::string chatId, std::string chatName,
                   bool isGroup, QWidget* parent = nullptr);
  ~ChatDetailScreen() override;

  const std::shared_ptr<ChatDetailScreenState>& state() const { return m_state; }

  // For tests and the later page: the parts of the view.
  QLineEdit* composer() const { return m_composer; }
  QPushButton* sendButton() const { return m_sendButton; }
  QListWidget* timeline() const { return m_timeline; }
  QLabel* banner() const { return m_bannerText; }
  QFrame* bannerBox() const { return m_banner; }
  QWidget* directGate() const { return m_directGate; }
  QWidget* groupGate() const { return m_groupGate; }
  QWidget* conversation() const { return m_conversation; }
  QPushButton* gateButton() const { return m_gateButton; }
  QLabel* loadErrorLabel() const { return m_errorText; }
  // Redraws from the state.
  void render();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  void renderTimeline();
  void renderGroupGate();

  ProviderContainer& m_container;
  std::shared_ptr<ChatDetailScreenState> m_state;
  bool m_opened = false;

  QLabel* m_title = nullptr;
  QStackedWidget* m_body = nullptr;
  QWidget* m_conversation = nullptr;
  QWidget* m_directGate = nullptr;
  QWidget* m_groupGate = nullptr;
  QLabel* m_directGateText = nullptr;
  QLabel* m_gateShield = nullptr;
  QLabel* m_groupShield = nullptr;
  QPushButton* m_gateButton = nullptr;
  QVBoxLayout* m_groupCards = nullptr;
  QFrame* m_banner = nullptr;
  QLabel* m_bannerText = nullptr;
  QStackedWidget* m_timelineStack = nullptr;
  QWidget* m_spinnerView = nullptr;
  QWidget* m_errorView = nullptr;
  QLabel* m_errorText = nullptr;
  QListWidget* m_timeline = nullptr;
  QLineEdit* m_composer = nullptr;
  QPushButton* m_sendButton = nullptr;
};

}  // namespace varnel::ui
