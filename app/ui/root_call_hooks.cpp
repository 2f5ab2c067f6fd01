#include "ui/root_call_hooks.h"

#include "calls/call_signaling_client.h"
#include "ui/providers.h"
#include "ui/state/call_ui_notifier.h"

namespace varnel::ui {

namespace {

class IdleRootCallHooks final : public RootCallHooks {
 public:
  std::string phaseName() const override { return "CallPhase.idle"; }
  bool callIsIdle() const override { return true; }
  Listening listenPhase(PhaseHandler) override { return Listening(); }
  void startSignaling() override {}
  void stopSignaling() override {}
};

// Over the call UI state holder and the signalling client of the container. Reading the phase
// creates the holder, which installs the session as the wake-up hook of the signalling client.
class ProviderRootCallHooks final : public RootCallHooks {
 public:
  explicit ProviderRootCallHooks(ProviderContainer& container) : m_container(container) {}

  std::string phaseName() const override { return toString(phase()); }
  bool callIsIdle() const override { return phase() == CallPhase::idle; }

  Listening listenPhase(PhaseHandler handler) override {
    auto sub = std::make_shared<ProviderSubscription>(m_container.listen(
        callUiProvider, [handler = std::move(handler)](const CallUiState& before,
                                                       const CallUiState& after) {
          if (before.phase == after.phase) return;
          handler(PhaseChange{toString(before.phase), toString(after.phase),
                              before.phase == CallPhase::incomingRinging,
                              after.phase == CallPhase::incomingRinging});
        }));
    return Listening([sub] { sub->close(); });
  }

  // Signalling follows the session: while signed out (or before the sign-in has been seen) the
  // stream would meet only refusals and back off; the call state holder starts it at the
  // sign-in and stops it at the sign-out.
  void startSignaling() override {
    if (m_container.notifier(callUiProvider)->service()->suspended()) return;
    m_container.read(callSignalingClientProvider)->start();
  }
  void stopSignaling() override { m_container.read(callSignalingClientProvider)->stop(); }
  Task<void> leaveCall() override {
    co_await m_container.notifier(callUiProvider)->suspendSignalling();
  }

 private:
  CallPhase phase() const { return m_container.read(callUiProvider).phase; }

  ProviderContainer& m_container;
};

}  // namespace

std::shared_ptr<RootCallHooks> makeProviderRootCallHooks(ProviderContainer& container) {
  return std::make_shared<ProviderRootCallHooks>(container);
}

std::shared_ptr<RootCallHooks> makeIdleRootCallHooks() {
  return std::make_shared<IdleRootCallHooks>();
}

const Provider<std::shared_ptr<RootCallHooks>> rootCallHooksProvider(
    "rootCallHooksProvider", [](Ref& ref) { return makeProviderRootCallHooks(ref.container()); });

}  // namespace varnel::ui
