/*
 * Runs the new device's side of a device link. start() makes two ephemeral key pairs and a code,
 * registers the public keys with the server and shows the code; then one timer counts down the
 * validity while another polls for the other device's answer, which importBundle() decrypts and
 * stores. m_phase decides what render() builds, and setPhase() changes both together. The secrets
 * are members only from the creation of the session until the import, the expiry, a new start or
 * the destructor clears them. The page may vanish or start a new attempt during a wait, so the
 * coroutines check for that before they touch it again.
 */
#include "ui/screens/linking/new_device_link_screen.h"

#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPolygonF>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

#include "core/clock.h"
#include "core/errors.h"
#include "crypto/device_link.h"
#include "crypto/sodium_provider.h"
#include "server/device_link_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_app_bar.h"
#include "ui/widgets/page_scroll.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/qr_code_view.h"
#include "ui/widgets/wrapped_text.h"

namespace varnel::ui {

namespace {

// Overwrites the bytes before letting go of them; freeing memory alone does not clear it.
void wipe(std::optional<Bytes>& b) {
  if (b) secureWipe(*b);
  b.reset();
}

// Gives nothing for a record that is no object, for a missing key and for a value that is not a
// string, null included. An empty string still counts as a value.
std::optional<std::string> textField(const OrderedJson& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

QLabel* centred(const QString& text, QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  // Error lines carry the server's or a library's message; none of these texts is markup.
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

// The phase marks.
QLabel* mark(Icon kind, const QColor& colour, QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setPixmap(iconPixmapAt(kind, 64, colour, 2.0));
  l->setAlignment(Qt::AlignCenter);
  return l;
}

}  // namespace

DeviceLinkNewDeviceScreen::DeviceLinkNewDeviceScreen(ProviderContainer& container,
                                                     std::string userId, bool fromSuggestion,
                                                     QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_userId(std::move(userId)),
      m_fromSuggestion(fromSuggestion) {
  setObjectName("newDeviceLinkScreen");
  setProperty("themeRole", "page");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const TextAppBar bar = textAppBar(this, "newDeviceLink.back", [this] { goBack(); });
  m_back = bar.back;
  m_title = bar.title;
  layout->addWidget(bar.bar);

  const CentredColumn page = centredColumn(480, 16, this);
  m_content = page.content;
  m_column = page.column;
  layout->addWidget(page.scroll, 1);

  // render() takes its colours from the theme while it builds the widgets, so a new theme needs
  // the column built again.
  m_themeWatch = std::make_unique<ThemeWatch>(container, [this] { render(); });
  render();
  (void)start();
}

// The shared flag outlives the page: an import still running reads it to learn that the members
// are gone. The timers stop before the secrets are zeroed.
DeviceLinkNewDeviceScreen::~DeviceLinkNewDeviceScreen() {
  *m_alive = false;
  m_pollTimer.reset();
  m_tickTimer.reset();
  clearSecrets();
}

// May be called repeatedly and in any phase, as it skips what is already empty. m_bundle is left
// alone, since it holds only the two public keys.
void DeviceLinkNewDeviceScreen::clearSecrets() {
  wipe(m_x25519Secret);
  if (m_kemPair) secureWipe(m_kemPair->secretKey);
  m_kemPair.reset();
  // The code's second half is the secret that never reaches the server.
  if (m_code) secureWipe(*m_code);
  m_code.reset();
}

// Renders at once, so whatever the new phase shows, such as m_error, m_code or m_remainingMicros,
// must be set before the call.
void DeviceLinkNewDeviceScreen::setPhase(LinkPhase phase) {
  m_phase = phase;
  render();
}

// Serves the first attempt and each retry alike: it drops the secrets, timers and error of the
// attempt before and creates new keys and a new code.
Task<void> DeviceLinkNewDeviceScreen::start() {
  QPointer<DeviceLinkNewDeviceScreen> self(this);
  // Numbers the attempts. A reply that arrives for an older one finds m_generation moved on and
  // changes nothing.
  const uint64_t generation = ++m_generation;
  clearSecrets();
  m_pollTimer.reset();
  m_tickTimer.reset();
  m_error.reset();
  setPhase(LinkPhase::creating);
  // Secrets of an attempt stay local until the server has the session, so a failed creation
  // never leaves them in the state; they are wiped on every way out of this body. The code is
  // one of them: its second half is the secret the server never sees.
  std::optional<Bytes> x25519Secret;
  std::optional<KemKeyPair> kemPair;
  Bytes secret;
  std::string code;
  // Declared after the four locals, so it is destroyed before them and still finds them intact.
  const OnScopeExit wipeLocal([&] {
    wipe(x25519Secret);
    if (kemPair) secureWipe(kemPair->secretKey);
    kemPair.reset();
    secureWipe(secret);
    secureWipe(code);
  });
  try {
    auto sodium = m_container.read(sodiumProvider);
    sodium->init();
    SodiumProvider::KeyPair x = sodium->generateX25519KeyPair();
    x25519Secret = std::move(x.secretKey);
    kemPair = PqKem::generateKeyPair();
    // The X25519 public key comes first, the KEM public key after it. The same bytes go to the
    // server, into the code and later, as m_bundle, into the key derivation, so the order must not
    // change on one side alone.
    Bytes bundle = x.publicKey;
    bundle.insert(bundle.end(), kemPair->publicKey.begin(), kemPair->publicKey.end());
    secret = sodium->randomBytes(DeviceLinkCode::kSecretBytes);
    code = DeviceLinkCode::create(bundle, secret);
    // The code contains what is needed from here on, so the separate copy need not last through
    // the wait for the server.
    secureWipe(secret);
    const std::string serverId = DeviceLinkCode::serverId(code);
    auto service = m_container.read(deviceLinkServiceProvider);
    // Only the public keys and the id taken from the code are sent, not the code itself.
    ApiResult<OrderedJson> result = co_await service->createSession(base64Encode(bundle), serverId);
    if (!isShown(self) || generation != m_generation) co_return;
    if (const ApiError* error = result.error()) {
      m_error = AppLocalizations::of(this).text(tid::newDeviceLink::createFailed) +
                QString::fromStdString(error->message);
      setPhase(LinkPhase::error);
      co_return;
    }
    // std::exchange leaves real empties behind. After a plain move the optionals would still count
    // as filled, with moved-from contents.
    m_code = std::exchange(code, std::string());
    m_x25519Secret = std::exchange(x25519Secret, std::nullopt);
    m_kemPair = std::exchange(kemPair, std::nullopt);
    m_bundle = std::move(bundle);
    // The validity is counted on this device's clock, from the server's reply and not from the
    // request.
    m_expiryMicros = m_container.read(clockProvider)->nowMicros() + kValidityMicros;
    m_remainingMicros = kValidityMicros;
    // Comes before the timers: render() creates the label that tick() writes to, and poll()
    // returns at once in any other phase.
    setPhase(LinkPhase::waiting);
    startTicking();
    startPolling();
  } catch (const std::exception& e) {
    // An exception is subject to the same test as a reply: an attempt that was replaced must not
    // put its error over the new one.
    if (!isShown(self) || generation != m_generation) co_return;
    m_error = AppLocalizations::of(this).text(tid::newDeviceLink::unexpectedError) +
              QString::fromUtf8(e.what());
    setPhase(LinkPhase::error);
  } catch (...) {
    // Without this the spinner would stay for good, with no way to try again.
    if (!isShown(self) || generation != m_generation) co_return;
    m_error =
        AppLocalizations::of(this).text(tid::newDeviceLink::unexpectedError) + QStringLiteral("?");
    setPhase(LinkPhase::error);
  }
}

void DeviceLinkNewDeviceScreen::startTicking() {
  m_tickTimer.reset();
  QPointer<DeviceLinkNewDeviceScreen> self(this);
  // The callback holds a guarded pointer, so a call after the page is gone does nothing.
  m_tickTimer = m_container.read(timersProvider)->periodic(kTickMs, [self] {
    if (self) self->tick();
  });
}

// Polls are not awaited and may overlap when a reply takes longer than the interval. The first to
// find the answer moves the phase to importing, and the others stop at the phase check after their
// wait.
void DeviceLinkNewDeviceScreen::startPolling() {
  m_pollTimer.reset();
  QPointer<DeviceLinkNewDeviceScreen> self(this);
  m_pollTimer = m_container.read(timersProvider)->periodic(kPollMs, [self] {
    if (self) (void)self->poll();
  });
}

// Exactly 0 microseconds left still counts as valid; only a negative rest expires, which matches
// the comparison in importBundle().
void DeviceLinkNewDeviceScreen::tick() {
  if (!isShown(this) || !m_expiryMicros) return;
  const int64_t remaining = *m_expiryMicros - m_container.read(clockProvider)->nowMicros();
  if (remaining < 0) {
    m_pollTimer.reset();
    m_tickTimer.reset();
    clearSecrets();
    setPhase(LinkPhase::expired);
    return;
  }
  m_remainingMicros = remaining;
  // Changes the one label instead of rendering, so the QR code is not rebuilt on each tick.
  // Seconds are cut, not rounded: 59.9 seconds left show as 59.
  if (m_validity) m_validity->setText(validityText(remaining / 1'000'000));
}

// Example: 125 seconds give m = 2 and ss = 05, the seconds padded to two digits. The localized
// text decides how they are put together.
QString DeviceLinkNewDeviceScreen::validityText(int64_t seconds) const {
  const int64_t m = seconds / 60;
  const int64_t s = seconds % 60;
  return AppLocalizations::of(this).text(
      tid::newDeviceLink::validity,
      {{"m", QString::number(m)}, {"ss", QString("%1").arg(s, 2, 10, QChar('0'))}});
}

Task<void> DeviceLinkNewDeviceScreen::poll() {
  QPointer<DeviceLinkNewDeviceScreen> self(this);
  if (!m_code || m_phase != LinkPhase::waiting) co_return;
  const uint64_t generation = m_generation;
  // Copied out before the wait, during which the code may be wiped.
  const std::string serverId = DeviceLinkCode::serverId(*m_code);
  auto service = m_container.read(deviceLinkServiceProvider);
  ApiResult<OrderedJson> result = co_await service->getSession(serverId);
  if (!isShown(self) || m_phase != LinkPhase::waiting || generation != m_generation) co_return;
  if (const auto* ok = result.ok()) {
    auto ciphertext = textField(ok->data, "ciphertext");
    auto nonce = textField(ok->data, "nonce");
    auto answer = textField(ok->data, "ephemeral_pub_old");
    // The other device has not answered until all three fields are there; the timer stays on and
    // the next poll asks again.
    if (!ciphertext || !nonce || !answer) co_return;
    m_pollTimer.reset();
    co_await importBundle(*ciphertext, *answer, *nonce);
    co_return;
  }
  // A 404 means that the server no longer has the session, which is shown as expiry even if the
  // local countdown is still running. Other failures are passed over, and the next poll tries
  // again.
  if (result.statusCode() == 404) {
    m_pollTimer.reset();
    m_tickTimer.reset();
    clearSecrets();
    setPhase(LinkPhase::expired);
  }
}

// All three parameters are strings, so the compiler would not notice a swap: the ciphertext, then
// the other device's answer, then the nonce.
Task<void> DeviceLinkNewDeviceScreen::importBundle(std::string ciphertext, std::string answerText,
                                                   std::string nonce) {
  QPointer<DeviceLinkNewDeviceScreen> self(this);
  // The import runs to its end even when the screen goes away on the way: after each wait only
  // these locals are used, and the screen only while it still exists.
  const std::shared_ptr<bool> alive = m_alive;
  ProviderContainer& container = m_container;
  const std::string userId = m_userId;
  // Held here, not looked up after a wait: the container may be gone by then.
  const auto storage = container.read(storageServiceProvider);
  const auto auth = container.notifier(authProvider);
  const auto links = container.read(deviceLinkServiceProvider);
  // From here on handleLeave() refuses to let the page go, and polls still under way find a phase
  // other than waiting.
  setPhase(LinkPhase::importing);
  m_tickTimer.reset();
  std::optional<std::string> serverId;
  std::optional<QString> failure;
  try {
    Bytes answer = base64Decode(answerText);
    const int64_t now = container.read(clockProvider)->nowMicros();
    // The exact length makes the split of the answer below stay within its bounds. The expiry is
    // tested again because an answer can arrive between the deadline and the next tick. The throw
    // ends in the handler below and becomes the error text.
    if (answer.size() != DeviceLinkCrypto::kAnswerBytes || !m_expiryMicros ||
        now > *m_expiryMicros || !m_code || !m_x25519Secret || !m_kemPair || !m_bundle) {
      throw FormatError("Expired or invalid hybrid link");
    }
    serverId = DeviceLinkCode::serverId(*m_code);
    auto sodium = container.read(sodiumProvider);
    const ByteView answerView(answer);
    Bytes dh;
    Bytes kem;
    Bytes key;
    // Covers every way out, including an exception from one of the steps between the first secret
    // and the finished key.
    const OnScopeExit wipeDerived([&] {
      secureWipe(dh);
      secureWipe(kem);
      secureWipe(key);
    });
    // The answer starts with the other device's X25519 public key; everything after it is the KEM
    // ciphertext, which is decapsulated below.
    dh = sodium->scalarmult(*m_x25519Secret, answerView.first(SodiumProvider::kX25519KeyBytes));
    kem = PqKem::decapsulate(answerView.subspan(SodiumProvider::kX25519KeyBytes),
                             m_kemPair->secretKey);
    // Takes both shared secrets, the code, the public bytes of both sides and the user id. It
    // needs m_code and m_bundle, so it must run before clearSecrets().
    key = DeviceLinkCrypto::deriveKey(kem, *m_code, *m_bundle, answer, dh, *sodium, userId);
    std::optional<DeviceLinkBundleMap> bundle =
        DeviceLinkCrypto::decryptBundle(ciphertext, key, nonce, *sodium);
    // The guard wipes them again at the end of the scope, which lies after the waits below.
    secureWipe(key);
    secureWipe(dh);
    secureWipe(kem);
    // Nothing more is needed from the ephemeral secrets: zero them before the first wait.
    clearSecrets();
    // An empty result means that the decryption failed; thrown as an error, it takes the same path
    // as the other failures.
    if (!bundle)
      throw FormatError(
          AppLocalizations::of(this).text(tid::newDeviceLink::decryptionFailed).toStdString());
    // The order counts: the material is stored before the bootstrap resumes, and the session is
    // deleted only after both have succeeded. The deletion is not awaited, so its outcome does not
    // change the result shown.
    co_await storage->importE2eeMaterial(std::move(*bundle));
    co_await auth->resumeBootstrapAfterDeviceLink(userId);
    (void)links->deleteSession(*serverId);
  } catch (const std::exception& e) {
    // Only noted in a local here, since the page may no longer exist; it is shown after the checks
    // below.
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("?");
  }
  // Read through the local copy of the pointer, and before clearSecrets(), which works on members.
  if (!*alive) co_return;  // the destructor already zeroed what was left
  clearSecrets();
  // The page may still exist and yet no longer be shown; its secrets are cleared then, but nothing
  // is rendered.
  if (!isShown(self)) co_return;
  if (failure) {
    m_error = AppLocalizations::of(this).text(tid::newDeviceLink::importFailed) + *failure;
    setPhase(LinkPhase::error);
  } else {
    setPhase(LinkPhase::success);
  }
}

// Tells whether the page may be left, and does what leaving requires. If the page came from the
// suggestion and the link did not succeed, the user id is put back as pending so that the
// suggestion can be offered again. m_leaveHandled makes that happen once, even when several ways
// of leaving ask.
bool DeviceLinkNewDeviceScreen::handleLeave() {
  // Leaving while the import runs would re-offer the suggestion while the resumed bootstrap
  // still works; the page stays until the import has its outcome.
  if (m_phase == LinkPhase::importing) return false;
  if (m_leaveHandled || m_phase == LinkPhase::success) return true;
  m_leaveHandled = true;
  if (m_fromSuggestion) {
    m_container.set(pendingDeviceLinkSuggestionProvider, std::optional<std::string>(m_userId));
  }
  return true;
}

void DeviceLinkNewDeviceScreen::goBack() {
  if (!handleLeave()) return;
  if (Navigator* nav = Navigator::of(this)) nav->pop();
}

void DeviceLinkNewDeviceScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) render();
}

// Builds the column anew for the current phase from the members alone, so it can run at any time,
// also for a change of theme or language in the middle of a phase.
void DeviceLinkNewDeviceScreen::render() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  m_title->setText(l10n.text(tid::newDeviceLink::title));
  // Matches handleLeave(), which refuses during the import.
  m_back->setEnabled(m_phase != LinkPhase::importing);
  // Cleared before the old label is retired, so that tick() does not write to a widget waiting for
  // its deletion.
  m_validity = nullptr;
  while (QLayoutItem* item = m_column->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Hidden at once but deleted later: the click on a retry button leads through start() to
      // this loop, and deleting the button here would destroy it inside its own signal.
      w->hide();
      w->deleteLater();
    }
    // takeAt() hands the item over to the caller; the widget in it is not deleted with it.
    delete item;
  }
  const ColorScheme scheme = currentTheme(m_container).colorScheme;
  // Together with the stretch at the end this centres the content vertically when the page is
  // taller.
  m_column->addStretch();
  switch (m_phase) {
    case LinkPhase::creating: {
      auto* ring = new ProgressRing(36, 3, m_content);
      ring->setObjectName("newDeviceLink.spinner");
      m_column->addWidget(ring, 0, Qt::AlignCenter);
      break;
    }
    case LinkPhase::waiting: {
      m_column->addWidget(centred(l10n.text(tid::newDeviceLink::instruction), m_content,
                                  "newDeviceLink.instruction"));
      auto* panel = new QWidget(m_content);
      panel->setObjectName("newDeviceLink.qrPanel");
      // The dot in the object name is escaped because a style sheet would otherwise read what
      // follows as a class name. The panel is white in every theme, so the code keeps a light
      // ground in a dark one.
      panel->setStyleSheet(
          "QWidget#newDeviceLink\\.qrPanel { background: white; border-radius: 16px; }");
      auto* panelLayout = new QHBoxLayout(panel);
      panelLayout->setContentsMargins(0, 0, 0, 0);
      auto* qr = new QrCodeView(QString::fromStdString(m_code.value_or("")), 220, panel);
      qr->setObjectName("newDeviceLink.qr");
      panelLayout->addWidget(qr);
      m_column->addWidget(panel, 0, Qt::AlignCenter);
      // A hyphen before a digit (2-7) is no place to break a line, so a code with a few
      // such groups in a row would be one word wider than a narrow column. An invisible break
      // after each hyphen lets every group wrap; whoever enters the copied code on the other
      // device loses it there with the hyphens.
      QString shownCode = QString::fromStdString(DeviceLinkCode::format(m_code.value_or("")));
      shownCode.replace(QChar('-'), QStringLiteral("-\u200B"));
      auto* code = centred(shownCode, m_content, "newDeviceLink.code");
      code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      f.setPixelSize(scaledTextPixels(code, 20));
      f.setLetterSpacing(QFont::AbsoluteSpacing, 2);
      code->setFont(f);
      m_column->addWidget(code);
      // Uses the rest stored by the last tick, so a render during the wait does not jump back to
      // the full validity.
      m_validity =
          centred(validityText(m_remainingMicros / 1'000'000), m_content, "newDeviceLink.validity");
      m_column->addWidget(m_validity);
      m_column->addWidget(new ProgressRing(18, 2, m_content), 0, Qt::AlignCenter);
      m_column->addWidget(
          centred(l10n.text(tid::newDeviceLink::waiting), m_content, "newDeviceLink.waiting"));
      break;
    }
    case LinkPhase::importing:
      m_column->addWidget(new ProgressRing(36, 3, m_content), 0, Qt::AlignCenter);
      m_column->addWidget(
          centred(l10n.text(tid::newDeviceLink::importing), m_content, "newDeviceLink.importing"));
      break;
    case LinkPhase::success: {
      m_column->addWidget(
          mark(Icon::linkDone, toQColor(scheme.primary), m_content, "newDeviceLink.successIcon"));
      m_column->addWidget(
          centred(l10n.text(tid::newDeviceLink::success), m_content, "newDeviceLink.successText"));
      auto* done = new QPushButton(l10n.text(tid::newDeviceLink::successButton), m_content);
      done->setObjectName("newDeviceLink.done");
      done->setProperty("buttonStyle", "filled");
      QObject::connect(done, &QPushButton::clicked, this, [this] {
        if (Navigator* nav = Navigator::of(this)) nav->pop();
      });
      m_column->addWidget(done, 0, Qt::AlignCenter);
      break;
    }
    case LinkPhase::error: {
      m_column->addWidget(
          mark(Icon::linkFailed, toQColor(scheme.error), m_content, "newDeviceLink.errorIcon"));
      // The message is the server's or a library's: a word in it may be longer than the line.
      auto* errorText = new WrappedText(QString(), m_content);
      errorText->setPreferredWidthLimit(kWrappedMessageWidth);
      errorText->setObjectName("newDeviceLink.errorText");
      errorText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
      errorText->setText(m_error.value_or(l10n.text(tid::newDeviceLink::unknownError)));
      m_column->addWidget(errorText);
      auto* retry = new QPushButton(l10n.text(tid::newDeviceLink::retry), m_content);
      retry->setObjectName("newDeviceLink.retry");
      retry->setProperty("buttonStyle", "filled");
      // Starts a whole new attempt with new keys and a new code; nothing of the failed one is used
      // again.
      QObject::connect(retry, &QPushButton::clicked, this, [this] { (void)start(); });
      m_column->addWidget(retry, 0, Qt::AlignCenter);
      break;
    }
    case LinkPhase::expired: {
      m_column->addWidget(
          mark(Icon::linkExpired, toQColor(scheme.error), m_content, "newDeviceLink.expiredIcon"));
      m_column->addWidget(
          centred(l10n.text(tid::newDeviceLink::expired), m_content, "newDeviceLink.expiredText"));
      auto* again = new QPushButton(l10n.text(tid::newDeviceLink::expiredButton), m_content);
      again->setObjectName("newDeviceLink.generate");
      again->setProperty("buttonStyle", "filled");
      QObject::connect(again, &QPushButton::clicked, this, [this] { (void)start(); });
      m_column->addWidget(again, 0, Qt::AlignCenter);
      break;
    }
  }
  m_column->addStretch();
}

QWidget* createNewDeviceLinkScreen(ProviderContainer& container, std::string userId,
                                   bool fromSuggestion) {
  // An empty id stands for the signed-in account. It stays empty if there is none.
  if (userId.empty()) userId = container.read(authProvider).userId.value_or("");
  return new DeviceLinkNewDeviceScreen(container, std::move(userId), fromSuggestion);
}

}  // namespace varnel::ui
