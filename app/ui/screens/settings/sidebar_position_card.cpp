/*
 * Lets the user choose the side of the sidebar from two radio rows. A click writes the side to the
 * provider, whose listener calls restyle() to check the matching row, and then starts a task that
 * stores it. The provider decides which row is checked, so a change made elsewhere shows here too.
 */
#include "ui/screens/settings/sidebar_position_card.h"

#include <QVBoxLayout>

#include "core/log_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"

namespace varnel::ui {

SidebarPositionCard::SidebarPositionCard(ProviderContainer& container, QWidget* parent)
    : SettingsCard(container, parent) {
  setObjectName("sidebarPositionCard");
  addHeading(Icon::verticalSplit, &m_title);
  for (size_t i = 0; i < kChoices.size(); ++i) {
    const SidebarPosition side = kChoices[i];
    // The row keeps this pointer to the card's theme, which is renewed in place, so it stays valid
    // across theme changes.
    auto* row = new RadioRow(
        &theme(), side == SidebarPosition::left ? Icon::chevronLeft : Icon::chevronRight, this);
    row->setObjectName(QStringLiteral("sidebarPositionCard.") + sidebarPositionText(side));
    row->setScale(container.read(textScaleProvider));
    connect(row, &QAbstractButton::clicked, this, [this, side] {
      // The save may outlast the card, so the task captures the container and the side but not
      // this.
      ProviderContainer* c = &this->container();
      // The home layout moves at once; the stored side follows.
      c->set(sidebarPositionProvider, side);
      startTask([c, side]() -> Task<void> { co_await saveSidebarPosition(*c, side); });
    });
    m_rows[i] = row;
    body()->addWidget(row);
  }
  m_sub = container.listen(sidebarPositionProvider,
                           [this](SidebarPosition, SidebarPosition) { restyle(); });
  // The rows and the title must exist by now, because both hooks use them.
  finishSetup();
}

Task<void> SidebarPositionCard::saveSidebarPosition(ProviderContainer& container,
                                                    SidebarPosition side) {
  try {
    std::shared_ptr<StorageService> storage = container.read(storageServiceProvider);
    co_await storage->saveSidebarPosition(side == SidebarPosition::left ? "left" : "right");
  } catch (const std::exception& e) {
    LogService::instance().w(std::string("[Settings] Failed to persist sidebar position: ") +
                             e.what());
  }
}

RadioRow* SidebarPositionCard::row(SidebarPosition side) const {
  return m_rows[side == SidebarPosition::left ? 0 : 1];
}

void SidebarPositionCard::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::appearance::sidebarCardTitle));
  m_rows[0]->setText(l.text(tid::appearance::sidebarLeft));
  m_rows[0]->setSubtitle(l.text(tid::appearance::sidebarLeftSubtitle));
  m_rows[1]->setText(l.text(tid::appearance::sidebarRight));
  m_rows[1]->setSubtitle(l.text(tid::appearance::sidebarRightSubtitle));
}

void SidebarPositionCard::restyle() {
  const SidebarPosition current = container().read(sidebarPositionProvider);
  for (size_t i = 0; i < kChoices.size(); ++i) {
    // Unchecking the checked row of an exclusive group is ignored. Moving from left to right, row
    // 0 stays checked until row 1 is checked, which then clears it.
    m_rows[i]->setChecked(kChoices[i] == current);
    m_rows[i]->update();
  }
}

}  // namespace varnel::ui
