/*
 * Builds the row of status controls once, then only shows, hides or relabels them. refresh()
 * derives visibility and tooltips from the security policy, the offered update and m_uploading; it
 * runs when either provider changes, when the language changes and when setUploading() is called.
 * A click on the log button starts the uploadLog() coroutine, which swaps the button for the
 * spinner until the service answers. The update button opens a dialog for the offer.
 */
#include "ui/widgets/app_status_bar.h"

#include <QEvent>
#include <QHBoxLayout>

#include "server/device_log_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/connection_indicator.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

namespace {

// A spacer that is a widget rather than layout spacing, so that refresh() can hide it together
// with the control before it.
QWidget* gap(int width, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setFixedSize(width, 1);
  return w;
}

}  // namespace

AppStatusBar::AppStatusBar(ProviderContainer& container, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_theme(currentTheme(container)),
      m_themeWatch(container, [this] {
        // Both icon buttons ask for their colour at paint time and get it from m_theme, so the
        // copy is replaced before the repaints are requested.
        m_theme = currentTheme(m_container);
        m_logButton->update();
        m_updateButton->update();
      }) {
  setObjectName("appStatusBar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // The gaps are widgets of their own; any spacing here would be added on top of them.
  row->setSpacing(0);

  m_logButton = new IconButton(
      Icon::troubleshoot,
      [this] {
        const ColorScheme& cs = m_theme.colorScheme;
        // A scheme without a tertiary colour falls back to the secondary one.
        return toQColor(cs.tertiary ? cs.tertiary : cs.secondary);
      },
      this, kIconSize, 32);
  m_logButton->setObjectName("appStatusBar.log");
  m_spinner = new ProgressRing(kIconSize, 2, this);
  m_spinner->setObjectName("appStatusBar.uploading");
  m_spinner->setFixedSize(kIconSize, kIconSize);
  m_logGap = gap(8, this);
  m_updateButton = new IconButton(
      Icon::systemUpdate, [this] { return toQColor(m_theme.colorScheme.primary); }, this, kIconSize,
      32);
  m_updateButton->setObjectName("appStatusBar.update");
  m_updateGap = gap(8, this);
  m_indicator = new ConnectionIndicator(container, ConnectionIndicator::kDefaultSize, this);

  row->addWidget(m_logButton, 0, Qt::AlignVCenter);
  row->addWidget(m_spinner, 0, Qt::AlignVCenter);
  row->addWidget(m_logGap);
  row->addWidget(m_updateButton, 0, Qt::AlignVCenter);
  row->addWidget(m_updateGap);
  row->addWidget(m_indicator, 0, Qt::AlignVCenter);
  // The indicator brings room for its glow; together with it this is the gap after the dot.
  row->addWidget(gap(4, this));

  connect(m_logButton, &QAbstractButton::clicked, this, [this] {
    auto task = uploadLog();
    (void)task;
  });
  connect(m_updateButton, &QAbstractButton::clicked, this, [this] {
    // The offer is read at the click, so the dialog gets the current one. If it is gone, or there
    // is no navigator context to open on, nothing happens.
    const std::optional<UpdateInfo> info = m_container.read(updateInfoProvider);
    QWidget* context = navigatorKey.currentContext();
    if (!info || !context) return;
    auto task = showUpdateDialog(m_container, context, *info);
    (void)task;
  });

  m_policySub = container.listen(
      securityPolicyProvider, [this](const SecurityPolicy&, const SecurityPolicy&) { refresh(); });
  m_updateSub = container.listen(
      updateInfoProvider,
      [this](const std::optional<UpdateInfo>&, const std::optional<UpdateInfo>&) { refresh(); });
  // Sets the first state, once all the widgets that refresh() touches exist.
  refresh();
}

// The callbacks capture this, so they are closed before any member they use is destroyed.
AppStatusBar::~AppStatusBar() {
  m_policySub.close();
  m_updateSub.close();
  m_themeWatch.close();
}

IconButton* AppStatusBar::logButton() const {
  // isVisibleTo() asks whether the button would show if the bar did, so the answer does not depend
  // on the bar itself being on screen.
  return m_logButton->isVisibleTo(this) ? m_logButton : nullptr;
}

ProgressRing* AppStatusBar::uploadSpinner() const {
  return m_spinner->isVisibleTo(this) ? m_spinner : nullptr;
}

IconButton* AppStatusBar::updateButton() const {
  return m_updateButton->isVisibleTo(this) ? m_updateButton : nullptr;
}

void AppStatusBar::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  const bool diagnostics = m_container.read(securityPolicyProvider).client_diagnostics_enabled;
  m_logButton->setToolTip(l.text(tid::statusBar::logTooltip));
  // Button and spinner share one place: with diagnostics on, m_uploading picks exactly one of them
  // and the gap serves both. With diagnostics off all three disappear, even during an upload.
  m_logButton->setVisible(diagnostics && !m_uploading);
  m_spinner->setVisible(diagnostics && m_uploading);
  m_logGap->setVisible(diagnostics);

  const std::optional<UpdateInfo> info = m_container.read(updateInfoProvider);
  m_updateButton->setVisible(info.has_value());
  m_updateGap->setVisible(info.has_value());
  if (info) {
    m_updateButton->setToolTip(l.text(tid::statusBar::updateTooltip,
                                      {{"version", QString::fromStdString(info->version)}}));
  }
}

void AppStatusBar::setUploading(bool uploading) {
  m_uploading = uploading;
  refresh();
}

Task<void> AppStatusBar::uploadLog() {
  // A second call ends here before it touches the flag, so it cannot end the spinner of the upload
  // that is running.
  if (m_uploading) co_return;
  // The bar can be deleted while the coroutine waits. After the co_await it is reached only
  // through self, which is null by then.
  QPointer<AppStatusBar> self(this);
  setUploading(true);
  // The coroutine keeps its own reference, so the service lives at least until the upload has
  // ended.
  std::shared_ptr<DeviceLogService> service = m_container.read(deviceLogServiceProvider);
  std::exception_ptr unhandled;
  std::optional<QString> message;
  try {
    const int lines = co_await service->upload();
    if (self) {
      message = AppLocalizations::of(self).text(tid::statusBar::logUploaded,
                                                {{"count", QString::number(lines)}});
    }
  } catch (const DeviceLogUploadException& e) {
    if (self) {
      message = AppLocalizations::of(self).text(tid::statusBar::logUploadFailed) +
                QString::fromStdString(e.message());
    }
  } catch (...) {
    // Kept and rethrown as the last step; letting it escape from here would skip the reset of the
    // flag below.
    unhandled = std::current_exception();
  }
  if (message && isShown(self)) showSnackBar(self, *message);
  if (isShown(self)) self->setUploading(false);
  if (unhandled) std::rethrow_exception(unhandled);
}

bool AppStatusBar::event(QEvent* event) {
  // Built before it was placed: the scope it lands in may speak another language.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  // Qt sends Polish before the first show, when the bar has its place in the widget tree. The
  // language change handed to changeEvent() makes refresh() read the texts again from there.
  if (event->type() == QEvent::Polish) {
    QEvent reread(QEvent::LanguageChange);
    changeEvent(&reread);
  }
  return QWidget::event(event);
}

void AppStatusBar::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refresh();
  QWidget::changeEvent(event);
}

}  // namespace varnel::ui
