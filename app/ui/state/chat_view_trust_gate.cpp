/*
 * Works out whether a chat shows a verification gate, and what that gate says. A refresh reads the
 * peer's trust and both sides' device listings in a direct chat, or one trust value per member in
 * a group. Results are gathered in locals across the awaits and stored only if the view is still
 * shown, and changed() follows when something differs. The gate's visibility, cards, title, text
 * and button are then derived from the stored fields without awaiting. Opening a safety number
 * page from here ends in a full refresh, so the gate follows what happened there.
 */
#include <QLocale>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "calls/call_api_service.h"
#include "calls/webrtc.h"
#include "core/async/async.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "e2ee/distribution_inbox_sync.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/group_key_distribution_service.h"
#include "e2ee/identity_trust_service.h"
#include "e2ee/message_cache_service.h"
#include "server/api_service.h"
#include "server/chat_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"
#include "ui/state/auth_notifier.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/state/chat_list_notifier.h"
#include "ui/state/chat_view_state.h"
#include "ui/state/chat_view_support.h"

namespace varnel::ui {

using namespace chat_view;

// ---- trust -----------------------------------------------------------------------------------

Task<void> ChatDetailScreenState::refreshTrustStatus() {
  // Asked for outside the polls (a page closed, a send failed, a loud load): both sides' devices
  // are asked for afresh.
  m_fullDeviceRefresh = true;
  // The flag is set even when a refresh is already running: refreshTrust then asks for one more
  // pass, which picks the flag up if the running pass has gone beyond reading it.
  return refreshTrust();
}

// Calls that arrive during a run are merged: three calls while one pass is running lead to one
// further pass, not three, and all of them wait for the same shared task.
Task<void> ChatDetailScreenState::refreshTrust() {
  auto self = shared_from_this();
  // A closed view shows no trust state (and may be called after its container went).
  if (m_closed) co_return;
  // One refresh at a time: a call while one runs has it run once more when it ends (what the
  // caller asks about may have changed after the running one read it), and waits for that.
  if (m_trustInFlight) {
    m_trustAgain = true;
    co_await *m_trustInFlight;
    co_return;
  }
  // The state comes in as a parameter, not a capture, because parameters are kept in the
  // coroutine's frame while captures would go with the lambda object.
  auto run = [](std::shared_ptr<ChatDetailScreenState> s) -> Task<void> {
    std::exception_ptr failure;
    do {
      // Cleared before the pass, not after it, so that a request made while the pass is suspended
      // survives to the loop condition.
      s->m_trustAgain = false;
      failure = nullptr;
      try {
        co_await s->refreshTrustOnce();
      } catch (...) {
        // Kept instead of thrown at once, so a failed pass still allows the requested repeat. Only
        // the last pass decides what the waiters see: a failure followed by a good pass is
        // dropped.
        failure = std::current_exception();
      }
    } while (s->m_trustAgain && !s->m_closed);
    // Reset before the rethrow, so that after a failure too the next call starts a new run instead
    // of awaiting the finished one.
    s->m_trustInFlight.reset();
    if (failure) std::rethrow_exception(failure);
  };
  Task<void> task = run(self);
  m_tasks.add(task);
  // A run that ended without suspending has already reset m_trustInFlight. Storing its task now
  // would leave a finished one there, and later calls would wait on it without ever starting a
  // pass.
  if (task.isReady()) {
    co_await std::move(task);
    co_return;
  }
  async::SharedTask<void> shared = task.share();
  m_trustInFlight = shared;
  co_await shared;
}

Task<void> ChatDetailScreenState::refreshTrustOnce() {
  auto self = shared_from_this();
  if (m_closed) co_return;
  if (m_isGroup) {
    co_await refreshGroupTrust();
    co_return;
  }
  if (!m_remoteUserId) co_return;
  const std::string peer = *m_remoteUserId;
  auto trust = m_container.read(identityTrustServiceProvider);
  auto e2ee = m_container.read(e2eeServiceProvider);
  // Stores the device lists itself but does not announce them; its result is carried down to the
  // comparison below, so one changed() covers both the lists and the trust fields.
  const bool gateChanged = co_await refreshDeviceGate(trust, peer);
  const std::optional<AggregateTrust> aggregate = co_await trust->peekAggregate(peer);
  bool verified = aggregate && aggregate->status == IdentityTrustStatus::verified;
  // The aggregate alone is not enough: each listed device needs a verified record of its own. With
  // devices A (verified) and B (no record), the loop ends with verified false.
  if (verified) {
    std::vector<std::string> devices;
    try {
      devices = co_await e2ee->remoteDeviceIds(peer);
    } catch (...) {
      devices.clear();
    }
    // While the peer's devices are unknown nothing is known to be verified: the gate stays.
    if (devices.empty()) verified = false;
    for (const std::string& deviceId : devices) {
      if (!verified) break;
      const std::optional<IdentityTrust> record = co_await trust->peek(peer, deviceId);
      if (!record || record->status != IdentityTrustStatus::verified) verified = false;
    }
  }
  // The awaits above may have outlasted the view, so this is asked again before any field is
  // written.
  if (!shown()) co_return;
  const bool identityChanged = aggregate && aggregate->status == IdentityTrustStatus::changed;
  const Tristate postQuantum = e2ee->isPostQuantumWith(peer);
  // m_trustLoaded is part of the test so that the first refresh is announced even when its values
  // equal the initial ones.
  if (!gateChanged && m_trustLoaded && m_identityChanged == identityChanged &&
      m_isVerified == verified && m_isPostQuantum == postQuantum) {
    co_return;
  }
  m_trustLoaded = true;
  m_identityChanged = identityChanged;
  m_isVerified = verified;
  m_isPostQuantum = postQuantum;
  changed();
}

Task<void> ChatDetailScreenState::refreshGroupTrust() {
  auto self = shared_from_this();
  if (m_closed || m_memberNames.empty()) co_return;
  auto trust = m_container.read(identityTrustServiceProvider);
  std::map<std::string, Tristate> result;
  // A copy, since m_memberNames may change while the loop is suspended, which could invalidate the
  // iterators.
  const auto members = m_memberNames;
  for (const auto& [memberId, name] : members) {
    try {
      result[memberId] = co_await trust->allDevicesVerifiedForSending(memberId);
    } catch (...) {
      // A failed lookup counts as unknown for this member only, and the loop goes on with the
      // others.
      result[memberId] = std::nullopt;
    }
  }
  if (!shown()) co_return;
  if (m_trustLoaded && m_groupMemberTrust == result) co_return;
  m_trustLoaded = true;
  m_groupMemberTrust = std::move(result);
  changed();
}

// In a group only a definite false raises the gate: an unknown value is an empty optional, which
// does not compare equal to false. In a direct chat the peer's state counts only once a refresh
// has loaded it.
bool ChatDetailScreenState::showSafetyGate() const {
  if (!m_isGroup) return (m_trustLoaded && !m_isVerified) || ownDevicesGate();
  return std::any_of(m_groupMemberTrust.begin(), m_groupMemberTrust.end(),
                     [](const auto& kv) { return kv.second == false; });
}

std::vector<ChatDetailScreenState::GateCard> ChatDetailScreenState::groupGateCards() const {
  const std::optional<std::string> me = signedInUserId();
  std::vector<GateCard> cards;
  for (const auto& [memberId, value] : m_groupMemberTrust) {
    GateCard card;
    card.userId = memberId;
    card.value = value;
    if (me && memberId == *me) {
      card.title = text("trustGate.ownCardTitle");
    } else if (auto it = m_memberNames.find(memberId); it != m_memberNames.end()) {
      card.title = QString::fromStdString(it->second);
    } else {
      card.title = QString::fromStdString(memberId);
    }
    cards.push_back(std::move(card));
  }
  // Ids without a known name yield an empty string and so sort ahead of the named ones within
  // their part.
  auto nameOf = [&](const std::string& id) {
    auto it = m_memberNames.find(id);
    return it == m_memberNames.end() ? std::string() : it->second;
  };
  // Members known to be unverified come first, then the rest by name, with verified and unknown
  // mixed. Zoe (false), Ann (true) and Bob (unknown) give Zoe, Ann, Bob.
  std::stable_sort(cards.begin(), cards.end(), [&](const GateCard& a, const GateCard& b) {
    const bool aFalse = a.value == false;
    const bool bFalse = b.value == false;
    if (aFalse != bFalse) return aFalse;
    return nameOf(a.userId) < nameOf(b.userId);
  });
  return cards;
}

namespace {

enum class DirectGateKind { peer, peerAddedDevice, ownDevices };

// The peer's unverified state comes first: the own devices are asked for once the peer is
// settled, so the gate never names two things at a time.
DirectGateKind directGateKind(const ChatDetailScreenState& s) {
  // A changed identity outranks an added device, so the general peer wording is used even when
  // added devices are listed.
  if (s.trustLoaded() && !s.isVerified()) {
    return !s.identityChanged() && !s.peerAddedDevices().empty() ? DirectGateKind::peerAddedDevice
                                                                 : DirectGateKind::peer;
  }
  return s.unverifiedOwnDevices().empty() ? DirectGateKind::peer : DirectGateKind::ownDevices;
}

QString joinedNames(const std::vector<std::string>& names) {
  QStringList list;
  for (const std::string& name : names) list << QString::fromStdString(name);
  return list.join(", ");
}

std::string deviceName(const RemoteDevice& device) {
  return device.displayName.empty() ? device.deviceId : device.displayName;
}

}  // namespace

Task<bool> ChatDetailScreenState::refreshDeviceGate(std::shared_ptr<IdentityTrustService> trust,
                                                    std::string peer) {
  auto self = shared_from_this();
  auto e2ee = m_container.read(e2eeServiceProvider);
  const std::optional<std::string> me = signedInUserId();
  std::vector<std::string> own;
  std::vector<std::string> added;
  // A poll's refresh asks the server for one side's devices and takes the other side's recent
  // listing: a poll costs one device-list request, and each side is at most two polls old.
  const bool full = std::exchange(m_fullDeviceRefresh, false) || m_deviceGateRefreshes == 0;
  // After the full refresh at count 0, polls alternate: count 1 asks afresh for the own devices,
  // count 2 for the peer's, count 3 for the own again.
  const bool freshOwn = full || (m_deviceGateRefreshes % 2) == 1;
  const bool freshPeer = full || !freshOwn;
  ++m_deviceGateRefreshes;
  try {
    if (me && *me != peer) {
      for (const RemoteDevice& device : co_await trust->devicesHoldingBackSending(*me, freshOwn)) {
        own.push_back(deviceName(device));
      }
    }
    const std::vector<RemoteDevice> holding =
        co_await trust->devicesHoldingBackSending(peer, freshPeer);
    // Fresh from the listing above: a device on it that holds nothing back is verified, so the
    // peer is a known contact and the others were added since.
    const std::vector<std::string> listed = co_await e2ee->remoteDeviceIds(peer);
    // With A, B and C listed and only C holding back, A makes the peer known and C may be named as
    // added. If all three hold back, or the listing is empty, nothing is named.
    const bool known = std::any_of(listed.begin(), listed.end(), [&](const std::string& id) {
      return std::none_of(holding.begin(), holding.end(),
                          [&](const RemoteDevice& d) { return d.deviceId == id; });
    });
    for (const RemoteDevice& device : holding) {
      if (!known) break;
      const std::optional<IdentityTrust> record = co_await trust->peek(peer, device.deviceId);
      // Only devices with no record or a merely pinned one count as added; a record in another
      // state, such as changed, is left out.
      if (!record || record->status == IdentityTrustStatus::pinned) {
        added.push_back(deviceName(device));
      }
    }
  } catch (...) {
    // Not known now: the gate keeps what the last refresh found.
    co_return false;
  }
  if (!shown()) co_return false;
  // Compared before the moves below, which empty both locals.
  const bool gateChanged = own != m_unverifiedOwnDevices || added != m_peerAddedDevices;
  m_unverifiedOwnDevices = std::move(own);
  m_peerAddedDevices = std::move(added);
  co_return gateChanged;
}

QString ChatDetailScreenState::directGateTitle() const {
  switch (directGateKind(*this)) {
    case DirectGateKind::peerAddedDevice:
      return AppLocalizations::of(m_host.context.data())
          .text(tid::trustGate::peerAddedDeviceTitle,
                {{"name", QString::fromStdString(m_displayChatName)}});
    case DirectGateKind::ownDevices:
      return text("trustGate.ownDeviceTitle");
    case DirectGateKind::peer:
      break;
  }
  return text("trustGate.directGateTitle");
}

QString ChatDetailScreenState::directGateText() const {
  const AppLocalizations& l10n = AppLocalizations::of(m_host.context.data());
  const QString name = QString::fromStdString(m_displayChatName);
  switch (directGateKind(*this)) {
    case DirectGateKind::peerAddedDevice:
      return l10n.text(tid::trustGate::peerAddedDeviceText,
                       {{"name", name}, {"device", joinedNames(m_peerAddedDevices)}});
    case DirectGateKind::ownDevices:
      return l10n.text(tid::trustGate::ownDeviceText,
                       {{"device", joinedNames(m_unverifiedOwnDevices)}});
    case DirectGateKind::peer:
      break;
  }
  return l10n.text(tid::trustGate::directGateText, {{"name", name}});
}

QString ChatDetailScreenState::directGateButton() const {
  return text(directGateKind(*this) == DirectGateKind::ownDevices ? "trustGate.ownDeviceButton"
                                                                  : "trustGate.directGateButton");
}

// Goes by the same directGateKind as the title, text and button, so the page opened matches the
// side the gate names.
Task<void> ChatDetailScreenState::openDirectGateTarget() {
  auto self = shared_from_this();
  const std::optional<std::string> me = signedInUserId();
  if (directGateKind(*this) == DirectGateKind::ownDevices && me) {
    co_await openSafetyNumberFor(*me, text("trustGate.ownCardTitle").toStdString());
    co_return;
  }
  co_await openSafetyNumber();
}

Task<void> ChatDetailScreenState::openSafetyNumber() {
  auto self = shared_from_this();
  std::optional<std::string> peer = m_remoteUserId;
  if (!peer) peer = co_await resolveRemoteUserId();
  // Resolving the peer may have suspended, so the view is checked after it and not only on entry.
  if (!peer || !shown() || !m_host.openSafetyNumberPage) co_return;
  co_await m_host.openSafetyNumberPage(*peer, m_displayChatName);
  co_await refreshTrustStatus();
}

// Takes its strings by value: they live in the coroutine's frame and outlast the caller's
// temporaries while the page is open.
Task<void> ChatDetailScreenState::openSafetyNumberFor(std::string userId, std::string title) {
  auto self = shared_from_this();
  if (!shown() || !m_host.openSafetyNumberPage) co_return;
  co_await m_host.openSafetyNumberPage(userId, title);
  co_await refreshTrustStatus();
}

}  // namespace varnel::ui
