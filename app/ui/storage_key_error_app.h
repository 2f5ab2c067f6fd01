#pragma once
// What the app shows instead of the messenger when the box key is lost or the keychain cannot be
// used: one screen that explains the situation and names the reason. No navigation; it stays
// until the user quits, or, when the keychain was only unavailable, until a retry finds the key
// (a keyring that comes up after the app needs no restart). Its texts are German only.
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QLayout;
class QPushButton;

namespace varnel::ui {

class StorageKeyErrorApp : public QWidget {
 public:
  static constexpr const char* kLostHeadline = "Lokale Daten nicht entschlüsselbar";
  static constexpr const char* kLostExplanation =
      "Der Schlüssel für die lokalen Daten liegt nicht mehr im Schlüsselbund dieses Geräts. Die "
      "gespeicherten Nachrichten und Schlüssel können damit nicht mehr gelesen werden.\n\n"
      "Varnel legt bewusst KEINEN neuen Schlüssel an, weil die vorhandenen Daten dadurch "
      "unbemerkt verloren gingen. Wenn du neu anfangen möchtest, lösche das Verzeichnis "
      "~/.varnel (Desktop) bzw. die App-Daten (Mobil) und melde dich erneut an.";
  static constexpr const char* kUnavailableHeadline = "Sicherer Schlüsselspeicher nicht verfügbar";
  static constexpr const char* kUnavailableExplanation =
      "Der Schlüsselbund des Betriebssystems ist nicht ansprechbar. Varnel startet bewusst "
      "nicht, statt das Schlüsselmaterial unverschlüsselt abzulegen.\n\n"
      "Prüfe die Berechtigungen der App und ob das Gerät entsperrt ist, und starte die App neu.";
  static constexpr const char* kDetailsPrefix = "Details: ";
  static constexpr const char* kRetryLabel = "Erneut versuchen";
  static constexpr int kMaxColumnWidth = 480;
  static constexpr int kIconSize = 48;

  // retry, when given and the key is not lost, is offered as a button; it runs the key
  // resolution again and replaces this screen with whatever that finds.
  StorageKeyErrorApp(QString reason, bool keyLost, QWidget* parent = nullptr,
                     std::function<void()> retry = {});

  const QString& reason() const { return m_reason; }
  bool keyLost() const { return m_keyLost; }
  QLabel* headline() const { return m_headline; }
  QLabel* explanation() const { return m_explanation; }
  QLabel* details() const { return m_details; }
  QWidget* column() const { return m_column; }
  // None unless a retry is offered.
  QPushButton* retryButton() const { return m_retry; }

 private:
  QString m_reason;
  bool m_keyLost;
  QWidget* m_column = nullptr;
  QLabel* m_headline = nullptr;
  QLabel* m_explanation = nullptr;
  QLabel* m_details = nullptr;
  QPushButton* m_retry = nullptr;
};

// The one-screen layout of the key-error application, also used for a start-up that failed
// in an unexpected way: a centred column with a lock icon, headline, explanation and the
// selectable details line.
class ErrorColumn : public QWidget {
 public:
  ErrorColumn(const QString& headline, const QString& explanation, const QString& details,
              QWidget* parent = nullptr);
  QLabel* headline() const { return m_headline; }
  QLabel* explanation() const { return m_explanation; }
  QLabel* details() const { return m_details; }
  // Where a screen puts its one action, below the details line.
  QLayout* actions() const { return m_actions; }

 private:
  QLayout* m_actions;
  QLabel* m_headline;
  QLabel* m_explanation;
  QLabel* m_details;
};

}  // namespace varnel::ui
