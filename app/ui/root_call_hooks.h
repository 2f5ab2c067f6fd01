#pragma once
// What the root application needs of calls, behind one small interface: the call phase (to
// postpone a lock while a call is going on and to push the incoming-call screen when this device
// starts ringing) and the start and stop of call signalling around the vault's unlocked time.
// By default it sits over the call UI state holder and the signalling client; tests put in
// their own.
#include <functional>
#include <memory>
#include <string>

#include "core/async/task.h"
#include "ui/provider_container.h"

namespace varnel::ui {

class RootCallHooks {
 public:
  // Ends a phase listening when destroyed or closed.
  class Listening {
   public:
    Listening() = default;
    explicit Listening(std::function<void()> stop) : m_stop(std::move(stop)) {}
    Listening(Listening&& o) noexcept : m_stop(std::move(o.m_stop)) { o.m_stop = nullptr; }
    Listening& operator=(Listening&& o) noexcept {
      if (this != &o) {
        close();
        m_stop = std::move(o.m_stop);
        o.m_stop = nullptr;
      }
      return *this;
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening() { close(); }
    void close() {
      if (auto stop = std::move(m_stop)) stop();
      m_stop = nullptr;
    }

   private:
    std::function<void()> m_stop;
  };

  // One change of the call phase.
  struct PhaseChange {
    std::string previous;  // e.g. "CallPhase.idle"
    std::string next;
    bool wasIncomingRinging = false;
    bool isIncomingRinging = false;
  };
  using PhaseHandler = std::function<void(const PhaseChange&)>;

  virtual ~RootCallHooks() = default;

  // The current phase's name qualified by its type, as the lock postponement logs it
  // ("CallPhase.active").
  virtual std::string phaseName() const = 0;
  virtual bool callIsIdle() const = 0;
  // handler runs on every later change of the phase (not for the phase found now).
  virtual Listening listenPhase(PhaseHandler handler) = 0;
  // Starting a running client does nothing.
  virtual void startSignaling() = 0;
  virtual void stopSignaling() = 0;
  // Before the app closes: a call in progress is hung up (bounded), so the peer leaves it too.
  virtual Task<void> leaveCall() { co_return; }
};

// The root's view of calls; created at the root's first build, so the call state holder (and with
// it the wake-up hook of the signalling client) exists before the post-unlock work starts
// signalling.
extern const Provider<std::shared_ptr<RootCallHooks>> rootCallHooksProvider;

// The hooks over callUiProvider and callSignalingClientProvider (the provider's default).
std::shared_ptr<RootCallHooks> makeProviderRootCallHooks(ProviderContainer& container);
// A stand-in without calls: always idle, signalling does nothing.
std::shared_ptr<RootCallHooks> makeIdleRootCallHooks();

}  // namespace varnel::ui
