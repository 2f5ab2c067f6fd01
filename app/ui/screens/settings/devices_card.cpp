/*
 * Lists the account's devices with the time each was last seen, and lets the user reload the list,
 * remove another device or compare safety numbers. The first time the card is shown it starts a
 * load; the answer is stored in members, and rebuildRows makes new row widgets from them. A change
 * of language or theme rebuilds from the same stored list without asking the server. Loads may
 * overlap, so a counter lets just the newest one store its answer. A removal blocks further
 * removals and the refresh button until the list has been loaded again.
 */
#include "ui/screens/settings/devices_card.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "core/clock.h"
#include "core/log_service.h"
#include "server/device_identity_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/wrap_layout.h"

namespace varnel::ui {

namespace {

// A wrapping label that asks for the width of its one line, so a row that has room keeps it on
// one line and only a narrow row breaks it.
class OneLineLabel : public QLabel {
 public:
  // Plain text keeps the drawn characters the same as those sizeHint measures; markup would be
  // measured with its tags.
  explicit OneLineLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
  }
  // With word wrap on, QLabel's own hint favours a narrower block of several lines, so the width
  // is measured here and just the height is taken from it. The extra pixel leaves slack against a
  // break at the exact width.
  QSize sizeHint() const override {
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2 * margin() + 1,
            QLabel::sizeHint().height()};
  }
};

}  // namespace

DevicesCard::DevicesCard(ProviderContainer& container, QWidget* parent)
    : SettingsCard(container, parent) {
  setObjectName("devicesCard");
  QHBoxLayout* heading = addHeading(Icon::devicesMonitor, &m_title);
  m_refresh = new RoundIconButton(
      Icon::refreshThin, 36, 20, [this] { return toQColor(colors().onSurfaceVariant); }, this);
  m_refresh->setObjectName("devicesCard.refresh");
  // rebuildRows shows it once a list has arrived.
  m_refresh->hide();
  heading->addWidget(m_refresh);
  connect(m_refresh, &QAbstractButton::clicked, this, [this] { m_loads.add(load()); });

  // Its label is German in every language and long: on a narrow page it takes two lines.
  m_compare = new WrapTextButton(this);
  m_compare->setObjectName("devicesCard.compare");
  m_compare->setProperty("buttonStyle", "text");
  m_compare->setCursor(Qt::PointingHandCursor);
  body()->addWidget(m_compare, 0, Qt::AlignLeft);
  connect(m_compare, &QPushButton::clicked, this, [this] { openSafetyNumbers(); });

  m_explanation = addText(settings_text::kSmall);
  m_explanation->setProperty("textStyle", "caption");
  body()->addWidget(m_explanation);

  m_progress = new ProgressRing(20, 2.5, this);
  m_progress->setObjectName("devicesCard.progress");
  body()->addWidget(m_progress, 0, Qt::AlignHCenter);
  m_failure = addText(settings_text::kBody);
  m_failure->setObjectName("devicesCard.failure");
  m_failure->setProperty("textStyle", "error");
  m_failure->hide();
  body()->addWidget(m_failure);
  // The rows get a container of their own, so rebuildRows can clear its direct children without
  // touching the rest of the card.
  m_rows = new QWidget(this);
  m_rows->setObjectName("devicesCard.rows");
  auto* rows = new QVBoxLayout(m_rows);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(4);
  body()->addWidget(m_rows);
  // Stays last: retranslate and restyle write to the widgets created above, which must exist
  // before either runs.
  finishSetup();
}

// An age of exactly the limit is not stale yet. A time ahead of this device's clock gives a
// negative age and so counts as fresh.
bool DevicesCard::isStale(int64_t lastSeenMicros, int64_t nowMicros) {
  const int64_t age = nowMicros - lastSeenMicros;
  return age > kStaleAfterMicros;
}

// Takes microseconds since the epoch and shows local time, day first in every language.
// 1700000000000000 becomes 1700000000000 milliseconds, shown as "14.11.2023 22:13" where local
// time is UTC; seconds are cut off, not rounded.
QString DevicesCard::formatLastSeen(int64_t lastSeenMicros) {
  const QDateTime local =
      QDateTime::fromMSecsSinceEpoch(lastSeenMicros / 1000, Qt::UTC).toLocalTime();
  const QDate d = local.date();
  const QTime t = local.time();
  return QStringLiteral("%1.%2.%3 %4:%5")
      .arg(d.day(), 2, 10, QLatin1Char('0'))
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.year())
      .arg(t.hour(), 2, 10, QLatin1Char('0'))
      .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// A device without a name of its own goes by its platform string, as stored.
QString DevicesCard::shownName(const RemoteDevice& device) {
  return QString::fromStdString(device.displayName.empty() ? device.platform : device.displayName);
}

// The comparison is exact and in lower case: "ios" gets the phone, while "iOS" would get the icon
// for unknown devices.
Icon DevicesCard::platformIcon(const std::string& platform) {
  if (platform == "android" || platform == "ios") return Icon::smartphoneWide;
  if (platform == "macos" || platform == "windows" || platform == "linux") {
    return Icon::laptop;
  }
  return Icon::unknownDevice;
}

// The card can be shown many times, but just the first time starts a load; later ones keep the
// list that is there.
void DevicesCard::showEvent(QShowEvent* event) {
  SettingsCard::showEvent(event);
  if (m_started) return;
  m_started = true;
  m_loads.add(load());
}

// Collects the answers in locals and writes the members after both waits, so a load that fails or
// has been overtaken leaves the shown list untouched. After a wait the card may be gone, hence the
// access through self.
Task<void> DevicesCard::load() {
  QPointer<DevicesCard> self(this);
  ProviderContainer* c = &container();
  // Loads may overlap (refresh pressed again, a reload after a removal); only the newest one's
  // answer is shown, whichever order they come back in.
  const uint64_t generation = ++m_loadGeneration;
  std::string ownId;
  std::vector<RemoteDevice> list;
  try {
    // The shared pointer in the coroutine's frame keeps the service alive across both waits.
    std::shared_ptr<DeviceIdentityService> service = c->read(deviceIdentityServiceProvider);
    ownId = co_await service->deviceId();
    list = co_await service->listDevices("me", true);
  } catch (const std::exception& e) {
    // The card stays as it was; the refresh button (once there) tries again.
    LogService::instance().w(std::string("[Settings] ") + e.what());
    co_return;
  }
  // If load 2 answers before load 1, the counter stands at 2 when load 1 comes back with its 1,
  // and the older list is dropped.
  if (!isShown(self) || self->m_loadGeneration != generation) co_return;
  self->m_ownId = ownId;
  // A list that lacks this very device, an empty one included, is treated as a failed load: the
  // card then shows the failure text in place of the rows.
  self->m_failed = std::none_of(list.begin(), list.end(),
                                [&](const RemoteDevice& d) { return d.deviceId == ownId; });
  self->m_devices = std::move(list);
  self->m_loading = false;
  self->rebuildRows();
}

// Shows one of three states: the progress ring while loading, the failure text, or the rows. The
// rows are made anew each time, so no row has to follow later changes.
void DevicesCard::rebuildRows() {
  m_progress->setVisible(m_loading);
  m_refresh->setVisible(!m_loading);
  m_failure->setVisible(!m_loading && m_failed);
  for (QWidget* old : m_rows->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Deletion waits for the event loop, so the old rows are hidden at once; that takes them out
    // of the layout and makes rowOf pass over them.
    old->hide();
    old->deleteLater();
  }
  const bool showRows = !m_loading && !m_failed;
  m_rows->setVisible(showRows);
  if (showRows) {
    for (const RemoteDevice& d : m_devices) {
      QWidget* tile = deviceTile(d);
      m_rows->layout()->addWidget(tile);
      // A child added to a shown parent would only be shown from the event loop; until then the
      // list would have no rows to find.
      tile->show();
    }
  }
  updateGeometry();
}

// Finds a row by the property deviceTile sets. Rows waiting for deletion are still children and
// may carry the same id, which is why hidden ones are skipped. Null when no visible row has the
// id.
QWidget* DevicesCard::rowOf(const std::string& deviceId) const {
  for (QWidget* w : m_rows->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!w->isHidden() && w->property("deviceId").toString().toStdString() == deviceId) return w;
  }
  return nullptr;
}

QWidget* DevicesCard::deviceTile(const RemoteDevice& device) {
  const AppLocalizations& l = AppLocalizations::of(this);
  const ColorScheme& cs = colors();
  // Until the own id is known, no row is marked as this device.
  const bool own = m_ownId && device.deviceId == *m_ownId;
  // The device in use is not marked stale, however old the time stored for it is.
  const bool stale = !own && isStale(device.lastSeenAt, Clock::system()->nowMicros());
  auto* row = new QWidget(m_rows);
  row->setObjectName("devicesCard.row");
  row->setProperty("deviceId", QString::fromStdString(device.deviceId));
  row->setProperty("own", own);
  row->setProperty("stale", stale);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 6, 0, 6);
  h->setSpacing(12);
  const Icon icon = platformIcon(device.platform);
  auto* iconView = new IconView(
      icon, [this] { return toQColor(colors().onSurfaceVariant); }, 24, row);
  iconView->setObjectName("devicesCard.icon");
  h->addWidget(iconView);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(6);
  auto* name = new ElidedLabel(row);
  scaleFont(name, settings_text::kBody, 500);
  name->setObjectName("devicesCard.name");
  name->setFullText(shownName(device));
  nameRow->addWidget(name);
  if (own) {
    // The mark keeps to one line; when space runs short the name beside it is elided instead.
    QLabel* mark = addText(settings_text::kSmall, 600, row);
    mark->setObjectName("devicesCard.ownMark");
    mark->setWordWrap(false);
    mark->setText("(" + l.text(tid::devices::ownDeviceMark) + ")");
    setTextColor(mark, cs.primary);
    nameRow->addWidget(mark);
  }
  nameRow->addStretch(1);
  texts->addLayout(nameRow);
  // The stale mark goes under the time where the row is narrow.
  auto* seenRow = new QWidget(row);
  auto* seenFlow = new WrapLayout(seenRow, settings_layout::kRowGap);
  auto* seen = new OneLineLabel(seenRow);
  seenFlow->addWidget(seen);
  scaleFont(seen, settings_text::kSmall, 400);
  seen->setObjectName("devicesCard.lastSeen");
  seen->setText(l.text(tid::devices::lastSeen, {{"time", formatLastSeen(device.lastSeenAt)}}));
  setTextColor(seen, cs.onSurfaceVariant);
  if (stale) {
    // A colour value of zero stands for a scheme without a tertiary colour; the secondary one is
    // used then.
    const Argb tertiary = cs.tertiary ? cs.tertiary : cs.secondary;
    auto* staleBox = new QWidget(seenRow);
    auto* staleRow = new QHBoxLayout(staleBox);
    staleRow->setContentsMargins(0, 0, 0, 0);
    staleRow->setSpacing(6);
    // The colour is copied into the callback, so a new theme reaches it through the rebuild in
    // restyle.
    staleRow->addWidget(new IconView(
        Icon::clock, [tertiary] { return toQColor(tertiary); }, 14, staleBox));
    auto* mark = new OneLineLabel(staleBox);
    scaleFont(mark, settings_text::kSmall, 500);
    mark->setObjectName("devicesCard.staleMark");
    mark->setText(l.text(tid::devices::staleMark));
    setTextColor(mark, tertiary);
    staleRow->addWidget(mark);
    seenFlow->addWidget(staleBox);
  }
  texts->addWidget(seenRow);
  // The texts take the spare width, which puts the remove button at the far edge.
  h->addLayout(texts, 1);
  if (!own) {
    auto* remove = new QPushButton(l.text(tid::devices::remove), row);
    remove->setObjectName("devicesCard.remove");
    remove->setProperty("buttonStyle", "text");
    remove->setCursor(Qt::PointingHandCursor);
    // The reload after a removal builds new rows while the removal is still marked as running, so
    // new buttons must start disabled too.
    remove->setEnabled(!m_removing);
    remove->setStyleSheet(QStringLiteral("color: %1;").arg(toQColor(cs.error).name()));
    h->addWidget(remove);
    // The device is captured by copy, because a load can replace m_devices while the row or its
    // dialog is still open.
    connect(remove, &QPushButton::clicked, this, [this, device] { (void)confirmRemove(device); });
  }
  return row;
}

// Asks first, then removes, then reloads. The device comes by value since the coroutine runs on
// after the click handler has returned and must not depend on the row.
Task<void> DevicesCard::confirmRemove(RemoteDevice device) {
  QPointer<DevicesCard> self(this);
  ProviderContainer* c = &container();
  const AppLocalizations& l = AppLocalizations::of(this);
  ConfirmSpec spec;
  spec.title = l.text(tid::devices::removeDialogTitle);
  spec.message = l.text(tid::devices::removeDialogText, {{"name", shownName(device)}});
  spec.confirmText = l.text(tid::devices::remove);
  spec.cancelText = l.text(tid::devices::cancel);
  spec.destructive = true;
  // Read before the first wait, so the failure message does not need the card for its text.
  const QString failedText = l.text(tid::devices::removalFailed);
  const bool confirmed = co_await showConfirmDialog(this, spec);
  // The flag is checked after the dialog because another removal may have begun while this one
  // waited for its answer.
  if (!confirmed || !isShown(self) || self->m_removing) co_return;
  // One removal at a time: the rows' buttons wait for this one.
  self->setRemoving(true);
  // Stays false when the service throws, so an exception and a refused removal share the failure
  // path below.
  bool removed = false;
  std::shared_ptr<DeviceIdentityService> service;
  try {
    service = c->read(deviceIdentityServiceProvider);
    removed = co_await service->removeDevice(device.deviceId);
  } catch (const std::exception& e) {
    LogService::instance().w(std::string("[Settings] ") + e.what());
  }
  if (!isShown(self)) co_return;
  if (!removed) {
    self->setRemoving(false);
    showSnackBar(self, failedText);
    co_return;
  }
  // Comes before the reload so that the removed device does not return from a list held by the
  // service. The service is set here: removed can be true just after a successful read.
  service->invalidateDeviceList("me");
  // The buttons stay disabled until the new rows are in place. load handles standard exceptions
  // itself, so a failed reload gives the buttons back as well.
  co_await self->load();
  if (isShown(self)) self->setRemoving(false);
}

// Covers the buttons that exist now, found by object name at any depth in the rows; deviceTile
// reads m_removing for those built later.
void DevicesCard::setRemoving(bool removing) {
  m_removing = removing;
  for (QWidget* w : m_rows->findChildren<QWidget*>("devicesCard.remove")) {
    w->setEnabled(!removing);
  }
  m_refresh->setEnabled(!removing);
}

// Does nothing when no user is signed in. The navigator around the card is preferred, with the
// global one as the fallback.
void DevicesCard::openSafetyNumbers() {
  const std::optional<std::string> userId = container().read(authProvider).userId;
  if (!userId) return;
  Navigator* nav = Navigator::of(this);
  if (!nav) nav = navigatorKey.currentNavigator();
  if (nav) {
    nav->push(createOwnSafetyNumberScreen(
        container(), *userId,
        AppLocalizations::of(this).text(tid::devices::ownDevicesName).toStdString()));
  }
}

void DevicesCard::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::devices::title));
  m_compare->setFullText(l.text(tid::devices::compareSafetyNumbers));
  m_explanation->setText(l.text(tid::devices::explanation));
  m_failure->setText(l.text(tid::devices::loadFailure));
  // The rows hold texts translated when they were built, so a new language needs new rows. While
  // loading there are none, and the load builds them in the current language.
  if (!m_loading) rebuildRows();
}

void DevicesCard::restyle() {
  // The icon is a picture already drawn in the primary colour, so a new theme needs it drawn
  // again; the rows hold fixed colours too and are rebuilt below.
  m_compare->setIcon(iconImage2x(Icon::verifiedUserBold, toQColor(colors().primary), 18));
  if (!m_loading) rebuildRows();
}

}  // namespace varnel::ui
