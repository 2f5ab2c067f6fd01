#pragma once
// The offer of a known update and its in-app installation with its phases. While installing it
// offers no action and cannot be closed; otherwise a tap outside closes it like "Later".
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <optional>

#include "server/update_service.h"
#include "ui/provider_container.h"

namespace varnel::ui {

class ProgressRing;

class UpdateAvailableDialog : public QWidget {
 public:
  UpdateAvailableDialog(std::shared_ptr<UpdateService> service, UpdateInfo info,
                        QWidget* parent = nullptr);

  Task<void> install();
  QString phaseLabel(std::optional<UpdatePhase> phase) const;
  // "" for 0 bytes or less, else the value with one decimal and B, KB, MB or GB.
  static QString formatSize(int64_t bytes);

  // 380 pixels where the window has room; a narrower window gets a narrower dialog, its texts
  // wrapped.
  QSize sizeHint() const override;

  bool installing() const { return m_installing; }
  const std::optional<UpdatePhase>& phase() const { return m_phase; }
  const std::optional<QString>& errorText() const { return m_error; }
  QLabel* offerLabel() const { return m_offer; }
  QLabel* phaseText() const { return m_phaseLabel; }
  QLabel* errorLabel() const { return m_errorLabel; }
  QPushButton* laterButton() const { return m_later; }
  QPushButton* updateButton() const { return m_update; }

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();

  std::shared_ptr<UpdateService> m_service;
  UpdateInfo m_info;
  bool m_installing = false;
  std::optional<UpdatePhase> m_phase;
  std::optional<QString> m_error;
  QLabel* m_title;
  QLabel* m_offer;
  QLabel* m_note;
  QWidget* m_progressRow;
  ProgressRing* m_ring;
  QLabel* m_phaseLabel;
  QLabel* m_errorLabel;
  QWidget* m_actions;
  QPushButton* m_later;
  QPushButton* m_update;
};

}  // namespace varnel::ui
