/*
 * Shows a contact's devices, or the user's own, each with its safety number as a QR code and as
 * digits, and lets the user mark a device verified or accept a changed key. The constructor builds
 * the frame, draws once and starts load, which gathers devices and names across several waits,
 * stores them in members and calls render. The column is rebuilt from those members on every
 * render, so no widget keeps state of its own. The switch and the accept button write to the trust
 * service and then run load again, so what is drawn afterwards comes from the stored state. Code
 * that resumes after a wait checks that the screen still exists before it touches a member.
 */
#include "ui/screens/chats/safety_number_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "crypto/safety_number.h"
#include "server/device_identity_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_app_bar.h"
#include "ui/widgets/page_scroll.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/qr_code_view.h"
#include "ui/widgets/toggle_switch.h"

namespace varnel::ui {

namespace {

// Looks the key up at the moment of the call, so a widget keeps the language it was built in until
// render builds it again.
QString txt(const QWidget* w, const char* key) {
  return AppLocalizations::of(w).text(std::string_view(key));
}

// The texts name the contact as the caller passes the name: shown as it is, never as markup.
QLabel* wrapped(const QString& text, QWidget* parent, const char* style = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  // Without a style the property stays unset and the label keeps the default text look.
  if (style) l->setProperty("textStyle", style);
  return l;
}

}  // namespace

SafetyNumberScreen::SafetyNumberScreen(ProviderContainer& container, std::string userId,
                                       std::string title, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_userId(std::move(userId)),
      m_title(std::move(title)) {
  setObjectName("safetyNumberScreen");
  setProperty("themeRole", "page");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const TextAppBar bar = textAppBar(this, "safetyNumber.back");
  // render finds the title label by this name to set its text, so the two strings must stay equal.
  bar.title->setObjectName("safetyNumber.appBarTitle");
  layout->addWidget(bar.bar);

  const CentredColumn page = centredColumn(480, 12, this);
  m_host = page.host;
  m_content = page.content;
  m_column = page.column;
  layout->addWidget(page.scroll, 1);

  // Drawn before load starts: if the services answer without suspending, load's own render must be
  // the last one.
  render();
  (void)load();
}

// Fetches in two steps, trust records first and then device names, and stores the results only at
// the end. The user id and the container reference are taken into locals because the screen can be
// destroyed during a wait, after which its members must not be read.
Task<void> SafetyNumberScreen::load() {
  QPointer<SafetyNumberScreen> self(this);
  ProviderContainer& container = m_container;
  const std::string userId = m_userId;
  std::vector<DeviceTrust> devices;
  std::map<std::string, std::string> labels;
  const std::optional<std::string> ownId = container.read(authProvider).userId;
  // With nobody signed in the service is not asked; the list stays empty and the page ends at one
  // of the not-available texts.
  if (ownId) {
    try {
      devices = co_await container.read(identityTrustServiceProvider)->devicesFor(*ownId, userId);
    } catch (...) {
      // The trust service's failure leaves no device to compare: the not-available text.
      devices.clear();
    }
    // A screen closed meanwhile reads nothing more: its container may be gone with it.
    if (!self) co_return;
  }
  // The own account with nothing to compare: whether this device is its only one.
  std::optional<size_t> otherDevices;
  // This step only adds names and a count, so its failure leaves the devices found above in place.
  try {
    auto identity = container.read(deviceIdentityServiceProvider);
    const std::vector<RemoteDevice> listed = co_await identity->listDevices(userId);
    for (const RemoteDevice& d : listed) {
      // An empty name is left out, which makes labelFor fall back to the shortened id.
      if (!d.displayName.empty()) labels[d.deviceId] = d.displayName;
    }
    // The count is needed only to choose the text for an empty own list. With A and B listed and A
    // as this device it is 1; with A alone it is 0, which render words as the only device. In
    // other cases it stays unset.
    if (ownId && *ownId == userId && devices.empty()) {
      const std::string thisDevice = co_await identity->deviceId();
      otherDevices = static_cast<size_t>(
          std::count_if(listed.begin(), listed.end(),
                        [&](const RemoteDevice& d) { return d.deviceId != thisDevice; }));
    }
  } catch (...) {
    // The failure may come after some names were filled in; both results are dropped so that no
    // partial answer is shown.
    labels.clear();
    otherDevices.reset();
  }
  if (!isShown(self)) co_return;
  // From here to render there is no wait, so the list, the names and the flags drawn together come
  // from the same load.
  m_devices = std::move(devices);
  m_labels = std::move(labels);
  m_otherOwnDevices = otherDevices;
  // Taken with the list: the page may be drawn again after its container is gone.
  m_ownDevices = ownId && *ownId == userId;
  m_loading = false;
  render();
}

// The device is taken by value: the coroutine keeps its own copy across the wait, while the
// section it came from may be deleted and m_devices replaced.
Task<void> SafetyNumberScreen::toggleVerified(DeviceTrust device, bool verified) {
  QPointer<SafetyNumberScreen> self(this);
  // The keys passed below come from the trust record, so a device without one cannot be marked.
  if (!device.trust) co_return;
  try {
    // Passes the keys this section was built from, so the mark names the identity the user
    // actually compared.
    co_await m_container.read(identityTrustServiceProvider)
        ->markVerified(m_userId, device.deviceId, device.trust->identityKey,
                       device.trust->pqPublicKey, verified);
  } catch (...) {
    // The shown state stays as it was; the reload below shows what is stored.
  }
  // load is a member and reads m_container at once, so it must not be called on a destroyed
  // screen.
  if (!self) co_return;
  co_await load();
}

// Follows the same path as toggleVerified: write with the keys shown, then reload. If the write
// fails the reload still runs, and the warning stays for as long as the stored status is changed.
Task<void> SafetyNumberScreen::acceptChange(DeviceTrust device) {
  QPointer<SafetyNumberScreen> self(this);
  if (!device.trust) co_return;
  try {
    co_await m_container.read(identityTrustServiceProvider)
        ->acceptChangedIdentity(m_userId, device.deviceId, device.trust->identityKey,
                                device.trust->pqPublicKey);
  } catch (...) {
  }
  if (!self) co_return;
  co_await load();
}

void SafetyNumberScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts and icon colours are fixed into the widgets when they are built, so a new language or
  // palette needs a full redraw. It uses the stored members and asks no service.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) render();
}

// Gives the device's set name, or else its id cut to eight characters: "0123456789ab" becomes
// "01234567…", while an id of eight or fewer is returned whole.
QString SafetyNumberScreen::labelFor(const std::string& deviceId) const {
  auto it = m_labels.find(deviceId);
  if (it != m_labels.end() && !it->second.empty()) return QString::fromStdString(it->second);
  const QString id = QString::fromStdString(deviceId);
  if (id.size() <= 8) return id;
  return id.left(8) + QStringLiteral("\u2026");
}

void SafetyNumberScreen::render() {
  // A change event can arrive while the constructor is still at work, before the column exists.
  if (!m_column) return;
  while (QLayoutItem* item = m_column->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Taking an item out of a layout leaves its widget a visible child of the content, so it is
      // hidden and detached here. Deletion waits for the event loop because render can be reached
      // from a signal of one of these very widgets.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt hands the item over to the caller. Stretches have no widget and end here.
    delete item;
  }
  const QString title = QString::fromStdString(m_title);
  if (auto* t = findChild<QLabel*>("safetyNumber.appBarTitle"))
    t->setText(txt(this, "safetyNumber.title"));
  // load only ever clears this flag, so later reloads keep the old sections on screen until the
  // new ones are ready.
  if (m_loading) {
    m_column->addStretch();
    m_column->addWidget(new ProgressRing(32, 3, m_content), 0, Qt::AlignCenter);
    m_column->addStretch();
    return;
  }
  // The own devices are compared with each other, not with a contact: their texts name no one.
  const bool own = showsOwnDevices();
  const AppLocalizations& l = AppLocalizations::of(this);
  // An unset m_otherOwnDevices does not compare equal to 0, so a failed or skipped count gives the
  // general own text and not the claim that this is the only device.
  if (m_devices.empty()) {
    // With this device alone there is nothing to compare, and no message would change that.
    const TextId why = !own                      ? tid::safetyNumber::notAvailable
                       : m_otherOwnDevices == 0u ? tid::safetyNumber::ownOnlyDevice
                                                 : tid::safetyNumber::ownNotAvailable;
    auto* text = wrapped(l.text(why), m_content);
    text->setObjectName("safetyNumber.notAvailable");
    text->setAlignment(Qt::AlignCenter);
    m_column->addWidget(text);
    m_column->addStretch();
    // The screen is the timer's context object, so the call is dropped if the screen is destroyed
    // first.
    QTimer::singleShot(0, this, [this] { fitHeight(); });
    return;
  }
  auto* advice = wrapped(own ? l.text(tid::safetyNumber::ownCompareText)
                             : l.text(tid::safetyNumber::compareText, {{"title", title}}),
                         m_content);
  advice->setObjectName("safetyNumber.compareText");
  m_column->addWidget(advice);
  // A single device needs neither the count nor a header with its name; the flag also goes to
  // buildSection for that.
  const bool several = m_devices.size() > 1;
  if (several) {
    auto* count =
        wrapped(l.text(own ? tid::safetyNumber::ownDeviceCount : tid::safetyNumber::deviceCount,
                       {{"count", QString::number(m_devices.size())}}),
                m_content);
    count->setObjectName("safetyNumber.deviceCount");
    m_column->addWidget(count);
  }
  for (const DeviceTrust& device : m_devices) m_column->addWidget(buildSection(device, several));
  m_column->addStretch();
  // New children become visible (and count in the layout) only on the next turn.
  QTimer::singleShot(0, this, [this] { fitHeight(); });
}

void SafetyNumberScreen::fitHeight() {
  // The scroll area sizes its content by the height hint, which ignores wrapped text: give the
  // content the height its layout needs at the width it has.
  if (!m_column || !m_content) return;
  // The content is never wider than its maximum: with a maximum of 480, a host of 900 gives 480
  // and a host of 360 gives 360. A host not yet laid out counts as at least 1.
  const int width = std::min(m_content->maximumWidth(), std::max(1, m_host->width()));
  // Without wrapping children, as with the ring alone, the layout has no height for width and its
  // plain minimum is used.
  const int needed = m_column->hasHeightForWidth() ? m_column->totalHeightForWidth(width)
                                                   : m_column->totalMinimumSize().height();
  // Set afresh each time, so the content also shrinks again when a wider window needs fewer lines.
  m_content->setMinimumHeight(std::max(needed, m_column->totalMinimumSize().height()));
}

void SafetyNumberScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A new width wraps the texts differently, so the height worked out before no longer fits.
  fitHeight();
}

QWidget* SafetyNumberScreen::buildSection(const DeviceTrust& device, bool showHeader) {
  auto* section = new QWidget(m_content);
  section->setObjectName(QString::fromStdString("safetyNumber.device." + device.deviceId));
  auto* col = new QVBoxLayout(section);
  col->setContentsMargins(0, 8, 0, 8);
  // Both flags are false for a device without a trust record, and they are never true together.
  // Such a device gets no warning and its switch starts off.
  const bool verified = device.trust && device.trust->status == IdentityTrustStatus::verified;
  const bool changed = device.trust && device.trust->status == IdentityTrustStatus::changed;
  const QString title = QString::fromStdString(m_title);

  if (showHeader) {
    auto* header = new QHBoxLayout;
    header->addWidget(iconLabel(Icon::devices, 22, palette().color(QPalette::WindowText), section));
    auto* name = new QLabel(labelFor(device.deviceId), section);
    name->setObjectName("safetyNumber.deviceLabel");
    // The device's name is whatever its owner set.
    name->setTextFormat(Qt::PlainText);
    name->setProperty("textStyle", "titleMedium");
    header->addWidget(name, 1);
    if (verified)
      header->addWidget(
          iconLabel(Icon::verifiedUser, 22, palette().color(QPalette::Highlight), section));
    col->addLayout(header);
  }
  if (changed) {
    auto* card = new QFrame(section);
    card->setObjectName("safetyNumber.changedWarning");
    card->setProperty("themeRole", "card");
    // The dot in the object name is escaped because a style sheet would otherwise read what
    // follows it as a class. Background and text colour are both fixed so that they stay readable
    // together under any palette; the icon below uses the same dark tone.
    card->setStyleSheet(
        "QFrame#safetyNumber\\.changedWarning { background: #F9DEDC; color: #410E0B; }");
    auto* c = new QVBoxLayout(card);
    auto* headingRow = new QHBoxLayout;
    headingRow->addWidget(iconLabel(Icon::warning, 22, QColor(0x41, 0x0E, 0x0B), card));
    headingRow->addWidget(wrapped(txt(this, "safetyNumber.changedTitle"), card, "titleMedium"), 1);
    c->addLayout(headingRow);
    const AppLocalizations& l = AppLocalizations::of(this);
    c->addWidget(wrapped(showsOwnDevices()
                             ? l.text(tid::safetyNumber::ownChangedText)
                             : l.text(tid::safetyNumber::changedText, {{"title", title}}),
                         card));
    auto* accept = new QPushButton(txt(this, "safetyNumber.acceptNewKey"), card);
    accept->setObjectName("safetyNumber.acceptNewKey");
    accept->setProperty("buttonStyle", "tonal");
    c->addWidget(accept, 0, Qt::AlignRight);
    QPointer<SafetyNumberScreen> self(this);
    // The parameter refers to an element of m_devices, which the next load replaces, so the
    // handler needs its own copy.
    const DeviceTrust copy = device;
    QObject::connect(accept, &QPushButton::clicked, this, [self, copy] {
      if (self) (void)self->acceptChange(copy);
    });
    col->addWidget(card);
  }
  // The QR code, the digits below and the copied text all come from this same string.
  auto* qr = new QrCodeView(QString::fromStdString(device.safetyNumber), 200, section);
  col->addWidget(qr, 0, Qt::AlignCenter);
  auto* caption = wrapped(txt(this, "safetyNumber.qrCaption"), section, "caption");
  caption->setAlignment(Qt::AlignCenter);
  col->addWidget(caption);

  QStringList lines;
  for (const std::string& line : SafetyNumber::formatLines(device.safetyNumber)) {
    lines << QString::fromStdString(line);
  }
  auto* digits = new QLabel(section);
  // Rich text is used here for the line spacing, which a plain label cannot set.
  digits->setTextFormat(Qt::RichText);
  digits->setText(QStringLiteral("<div style=\"line-height:160%\">") + lines.join("<br>") +
                  QStringLiteral("</div>"));
  digits->setObjectName("safetyNumber.digits");
  digits->setAlignment(Qt::AlignCenter);
  digits->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A fixed-width font keeps the digits of successive lines in columns, which makes comparing them
  // by eye easier.
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(scaledTextPixels(digits, 18));
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  digits->setFont(mono);
  col->addWidget(digits);

  auto* copy = new QPushButton(txt(this, "safetyNumber.copyNumber"), section);
  copy->setIcon(QIcon(iconPixmap(Icon::copy, 18, palette().color(QPalette::Highlight))));
  copy->setObjectName("safetyNumber.copy");
  copy->setProperty("buttonStyle", "text");
  // The clipboard gets the number as stored, without the line breaks and markup of the label.
  const QString number = QString::fromStdString(device.safetyNumber);
  // A redraw can remove the section while the screen lives on; the number is still copied, but the
  // notice appears only if the section is shown.
  QPointer<QWidget> sectionPtr(section);
  QObject::connect(copy, &QPushButton::clicked, this, [this, number, sectionPtr] {
    QApplication::clipboard()->setText(number);
    if (isShown(sectionPtr)) showSnackBar(this, txt(this, "safetyNumber.copied"));
  });
  col->addWidget(copy, 0, Qt::AlignCenter);

  auto* switchRow = new QHBoxLayout;
  switchRow->addWidget(
      verified ? iconLabel(Icon::verifiedUser, 24, palette().color(QPalette::Highlight), section)
               : iconLabel(Icon::shield, 24, palette().color(QPalette::PlaceholderText), section));
  auto* texts = new QVBoxLayout;
  texts->addWidget(new QLabel(txt(this, "safetyNumber.markVerified"), section));
  auto* sub = new QLabel(verified ? txt(this, "safetyNumber.verifiedSubtitle")
                                  : txt(this, "safetyNumber.notVerifiedSubtitle"),
                         section);
  sub->setObjectName("safetyNumber.verifiedSubtitle");
  sub->setProperty("textStyle", "caption");
  texts->addWidget(sub);
  switchRow->addLayout(texts, 1);
  auto* toggle = new ToggleSwitch(section);
  toggle->setObjectName("safetyNumber.markVerified");
  // Set before the signal is connected. Otherwise drawing a verified device could itself call
  // toggleVerified, whose reload draws again.
  toggle->setChecked(verified);
  QPointer<SafetyNumberScreen> self(this);
  const DeviceTrust copyOfDevice = device;
  QObject::connect(toggle, &ToggleSwitch::toggled, this, [self, copyOfDevice](bool on) {
    if (self) (void)self->toggleVerified(copyOfDevice, on);
  });
  switchRow->addWidget(toggle);
  col->addLayout(switchRow);
  return section;
}

// The screen is created without a parent, so the caller has to take ownership of it.
QWidget* createSafetyNumberScreen(ProviderContainer& container, std::string userId,
                                  std::string title) {
  return new SafetyNumberScreen(container, std::move(userId), std::move(title));
}

}  // namespace varnel::ui

namespace varnel::ui {

// Needs no flag for the own account: load recognises it by comparing the given user id with the
// signed-in one, and the texts follow from that.
QWidget* createOwnSafetyNumberScreen(ProviderContainer& container, std::string userId,
                                     std::string title) {
  return createSafetyNumberScreen(container, std::move(userId), std::move(title));
}

}  // namespace varnel::ui
