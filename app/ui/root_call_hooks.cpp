#include "ui/root_call_hooks.h"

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

}  // namespace

std::shared_ptr<RootCallHooks> makeIdleRootCallHooks() {
  return std::make_shared<IdleRootCallHooks>();
}

const Provider<std::shared_ptr<RootCallHooks>> rootCallHooksProvider(
    "rootCallHooksProvider", [](Ref&) { return makeIdleRootCallHooks(); });

}  // namespace varnel::ui
