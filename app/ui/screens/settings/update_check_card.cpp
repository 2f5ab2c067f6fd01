/*
 * Runs a manual update check and shows its outcome, with at most one button to act on it. The
 * state is m_checking and m_result: check() changes them around its wait, and refresh() derives
 * the label, the busy look and the visible buttons from them. Whatever changes either of the two
 * has to call refresh() afterwards. A finished check leads either to the update dialog, when the
 * result carries update info, or to opening a download address outside the app.
 */
#include "ui/screens/settings/update_check_card.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/log_service.h"
#include "engine/channel_names.h"
#include "engine/channels.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/wrap_layout.h"

namespace varnel::ui {

UpdateCheckCard::UpdateCheckCard(ProviderContainer& container, QWidget* parent)
    : SettingsCard(container, parent) {
  setObjectName("updateCheckCard");
  addHeading(Icon::systemUpdateNarrow, &m_title);
  m_resultLabel = addText(settings_text::kBody);
  m_resultLabel->setObjectName("updateCheckCard.result");
  m_resultLabel->hide();
  body()->addWidget(m_resultLabel);
  // The second button goes under the first where the page is narrow.
  auto* buttons = new QWidget(this);
  buttons->setObjectName("updateCheckCard.buttons");
  auto* flow = new WrapLayout(buttons, settings_layout::kRowGap);
  m_check = new IconBusyButton(buttons);
  m_check->setObjectName("updateCheckCard.check");
  m_check->setProperty("buttonStyle", "tonal");
  m_install = new QPushButton(buttons);
  m_install->setObjectName("updateCheckCard.install");
  m_install->setProperty("buttonStyle", "filled");
  m_download = new QPushButton(buttons);
  m_download->setObjectName("updateCheckCard.download");
  m_download->setProperty("buttonStyle", "filled");
  flow->addWidget(m_check);
  flow->addWidget(m_install);
  flow->addWidget(m_download);
  body()->addWidget(buttons);
  connect(m_check, &QPushButton::clicked, this, [this] { (void)check(); });
  connect(m_install, &QPushButton::clicked, this, [this] {
    // The info is optional even in a result that reports an update, so both levels are tested
    // before the dereference.
    if (m_result && m_result->info)
      (void)showUpdateDialog(this->container(), this, *m_result->info);
  });
  connect(m_download, &QPushButton::clicked, this, [this] {
    if (m_result && m_result->downloadUrl) (void)download(*m_result->downloadUrl);
  });
  finishSetup();
  refresh();
}

Task<void> UpdateCheckCard::check() {
  // One check at a time: a second call during the wait returns here and leaves the running one
  // alone.
  if (m_checking) co_return;
  // The card can be destroyed while the service is answering, so the code after the wait reaches
  // it through this pointer and never through this.
  QPointer<UpdateCheckCard> self(this);
  ProviderContainer* c = &container();
  m_checking = true;
  // Dropping the old result before the wait hides its text and its button, so an earlier answer
  // cannot be acted on while a new one is on its way.
  m_result.reset();
  refresh();
  UpdateCheckResult result;
  try {
    result = co_await c->read(updateServiceProvider)->checkManually();
  } catch (const std::exception& e) {
    // The service answers every failure with a failed result; anything else counts the same.
    LogService::instance().w(std::string("[Update] ") + e.what());
    // Starts from a fresh result so that the failed status comes without a version, info or
    // address.
    result = UpdateCheckResult{};
    result.status = UpdateCheckStatus::failed;
  }
  if (!isShown(self)) co_return;
  self->m_checking = false;
  self->m_result = std::move(result);
  self->refresh();
}

// The address is taken by value because the coroutine outlives the click: a new check may reset
// m_result, and the string in it, while the launch is still pending. A launch that throws ends
// quietly and leaves the card as it was.
Task<void> UpdateCheckCard::download(std::string url) {
  engine::Json args = engine::Json::object();
  args["url"] = url;
  args["mode"] = "externalApplication";
  try {
    (void)co_await engine::MethodChannel(engine::channels::kUrlLauncher).invoke("launch", args);
  } catch (...) {
  }
}

QString UpdateCheckCard::resultText(const AppLocalizations& l, const UpdateCheckResult& r) {
  switch (r.status) {
    case UpdateCheckStatus::upToDate:
      return l.text(tid::update::upToDate,
                    {{"version", QString::fromStdString(r.installedVersion)}});
    case UpdateCheckStatus::available:
      return l.text(tid::update::available,
                    {{"version", QString::fromStdString(r.version.value_or(""))}});
    case UpdateCheckStatus::unavailable:
      return l.text(tid::update::unavailable);
    case UpdateCheckStatus::failed:
      // A failed check shares the return below the switch, which also answers a status outside the
      // listed ones.
      break;
  }
  return l.text(tid::update::failed);
}

// Brings the widgets in line with m_checking and m_result. It changes neither, so it can be called
// at any time once the widgets exist.
void UpdateCheckCard::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_check->setFullText(l.text(m_checking ? tid::update::checking : tid::update::checkButton));
  m_check->setBusy(m_checking);
  m_check->setEnabled(!m_checking);
  m_resultLabel->setVisible(m_result.has_value());
  if (m_result) {
    m_resultLabel->setText(resultText(l, *m_result));
    setTextColor(m_resultLabel, m_result->status == UpdateCheckStatus::failed ? colors().error
                                                                              : colors().onSurface);
  }
  // A true value implies that m_result is set, which the dereferences below depend on. Info wins
  // over an address: a result with both shows only the install button, one with just an address
  // shows the download button, and one with neither shows the text alone.
  const bool available = m_result && m_result->status == UpdateCheckStatus::available;
  m_install->setVisible(available && m_result->info.has_value());
  m_download->setVisible(available && !m_result->info && m_result->downloadUrl.has_value());
}

void UpdateCheckCard::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::update::cardTitle));
  m_install->setText(l.text(tid::update::installButton));
  m_download->setText(l.text(tid::update::downloadButton));
  // The check button's label depends on whether a check is running, so refresh() picks it, and it
  // also words a result already on show in the new language.
  refresh();
}

void UpdateCheckCard::restyle() {
  const ColorScheme& cs = colors();
  // This icon gets a function that looks the colour up when called, while the two below are drawn
  // in the current colour and have to be made again on each restyle.
  m_check->setIconSource(Icon::refreshThin,
                         [this] { return toQColor(colors().onSecondaryContainer); });
  m_install->setIcon(iconImage2x(Icon::install, toQColor(cs.onPrimary), 18));
  m_download->setIcon(iconImage2x(Icon::download, toQColor(cs.onPrimary), 18));
  refresh();
}

}  // namespace varnel::ui
