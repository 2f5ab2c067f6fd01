// The account holder over scripted services: the states of login, registration and logout, the
// bootstrap's steps and their order, the stop for the device-link suggestion, the ML-DSA key
// binding, the key-bundle refusals, a failed profile fetch, and overlapping sign-ins.
#include "ui/state/auth_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/log_service.h"
#include "crypto/signer.h"
#include "server/auth_service.h"
#include "support/async_test.h"
#include "ui/auth_fake_backend.h"
#include "ui/providers.h"

namespace varnel::ui {
namespace {

using test::FakeAuthBackend;
using test::Gate;
using test::runTask;

// The message must match exactly, prefix and punctuation included, so a reworded log line makes
// this false.
bool logged(LogLevel level, const std::string& text) {
  const auto logs = LogService::instance().logs();
  return std::any_of(logs.begin(), logs.end(),
                     [&](const LogEntry& e) { return e.level == level && e.message == text; });
}
// Matches a fragment and counts entries, so one entry holding the fragment twice adds 1. The sum
// works because each comparison converts to 0 or 1.
int loggedContaining(const std::string& part) {
  int n = 0;
  for (const auto& e : LogService::instance().logs())
    n += e.message.find(part) != std::string::npos;
  return n;
}

class AuthNotifierTest : public ::testing::Test {
 protected:
  // The log is one instance shared by the whole process. Without this, entries left by an earlier
  // test could satisfy logged() in the next one.
  void SetUp() override { LogService::instance().clear(); }

  // Declaration order matters for the next three members: the container's override takes the fake,
  // and the notifier is obtained from the container, so each must be initialised before the one
  // below it.
  std::shared_ptr<FakeAuthBackend> fake = std::make_shared<FakeAuthBackend>();
  ProviderContainer c{{authBackendProvider.overrideWithValue(fake)}};
  std::shared_ptr<AuthNotifier> auth = c.notifier(authProvider);
  // Reads the container anew at each call and returns a copy, so an expectation sees the state of
  // that moment.
  AuthState state() { return c.read(authProvider); }
  // login() and registerUser() complete before the profile fetch and the bootstrap do. Tests that
  // check later effects must wait here first.
  void settle() { runTask(auth->whenSettled()); }
  // Returns the backend calls recorded after the first getMyProfile. The flag is set after the
  // push, which keeps getMyProfile itself out: login, getMyProfile, hasLocalIdentity gives just
  // hasLocalIdentity. Without a profile request the result is empty.
  std::vector<std::string> bootstrapCalls() const {
    std::vector<std::string> out;
    bool after = false;
    for (const auto& call : fake->calls) {
      if (after) out.push_back(call);
      if (call == "getMyProfile") after = true;
    }
    return out;
  }
};

TEST_F(AuthNotifierTest, WrongPasswordLeavesTheErrorUntilTheNextLoginStarts) {
  fake->loginAnswer = ApiError{AuthService::kInvalidLogin, 401, std::nullopt};
  EXPECT_FALSE(runTask(auth->login("a@x", "wrong")));
  EXPECT_EQ(state().status, AuthStatus::unauthenticated);
  EXPECT_EQ(state().error, std::optional<std::string>(AuthService::kInvalidLogin));
  EXPECT_FALSE(fake->called("getMyProfile"));

  fake->loginAnswer = ApiOk<AuthTokens>{{"a", "r"}, 200};
  // The closed gate holds the backend's answer. login() runs up to that point before it hands back
  // its task, so the loading state and the cleared error can be read without pumping events.
  fake->loginGate = std::make_shared<Gate>();
  Task<bool> second = auth->login("a@x", "right");
  EXPECT_EQ(state().status, AuthStatus::loading);
  EXPECT_EQ(state().error, std::nullopt);
  fake->loginGate->open();
  EXPECT_TRUE(runTask(second));
  settle();
}

TEST_F(AuthNotifierTest, LoginIsTrueWhileLoadingAndAuthenticatedOnceTheProfileCame) {
  // Holding the profile back shows that the result of login() stands for the accepted password
  // alone, while the account is known later.
  fake->profileGate = std::make_shared<Gate>();
  // With an identity present the bootstrap skips the device list, which is why listDevices(fresh)
  // is absent from the expected order below.
  fake->localIdentity = true;
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  EXPECT_EQ(state().status, AuthStatus::loading);
  // Storage is assigned to a user once the profile has supplied the id; until then there is no
  // user to assign it to.
  EXPECT_EQ(fake->storageUser, std::nullopt);
  fake->profileGate->open();
  settle();
  EXPECT_EQ(state().status, AuthStatus::authenticated);
  EXPECT_EQ(state().userId, std::optional<std::string>("u1"));
  EXPECT_EQ(state().email, std::optional<std::string>("a@x"));
  EXPECT_EQ(state().profile->id, "u1");
  EXPECT_EQ(fake->storageUser, std::optional<std::string>("u1"));

  // The bootstrap in its order: device, ML-DSA key, encryption service, bundle.
  EXPECT_EQ(bootstrapCalls(),
            (std::vector<std::string>{"hasLocalIdentity", "registerWithServer", "loadMLDSAKeyPair",
                                      "saveMLDSAKeyPair", "uploadPqKey", "startEncryption u1",
                                      "hasLocalKeyBundle", "uploadKeyBundle"}));
  EXPECT_TRUE(logged(LogLevel::debug, "[Bootstrap] Gerät anmelden: ok"));
  EXPECT_TRUE(logged(LogLevel::debug, "[Bootstrap] ML-DSA-Schlüssel: ok"));
  EXPECT_TRUE(logged(LogLevel::debug, "[Bootstrap] Key-Bundle: ok"));
  EXPECT_EQ(c.read(pendingDeviceLinkSuggestionProvider), std::nullopt);
}

struct LinkStopCase {
  const char* name;
  // True signs in through registerUser(), false through login().
  bool registration;
  bool localIdentity;
  // Device ids the server reports for the account; dev-here is the id of this installation.
  std::vector<std::string> devices;
  // Whether the bootstrap ends with a pending suggestion in place of registering the device.
  bool stops;
};

TEST_F(AuthNotifierTest,
       TheBootstrapStopsForTheLinkSuggestionOnlyOnANewInstallationOfALinkedAccount) {
  // A stop needs three things at once: a login, no identity here, and a listed device other than
  // dev-here. In the first row dev-old remains once dev-here is set aside, so it stops; in the
  // second nothing remains, so it goes on. The last two rows list dev-old as well but each fail
  // one of the other conditions.
  const LinkStopCase cases[] = {
      {"other device, nothing here", false, false, {"dev-here", "dev-old"}, true},
      {"only this device", false, false, {"dev-here"}, false},
      {"no device listed (or list unreachable)", false, false, {}, false},
      {"identity already here", false, true, {"dev-old"}, false},
      {"right after a registration", true, false, {"dev-old"}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each row gets its own backend and container, so recorded calls and a pending suggestion do
    // not carry over into the next row.
    auto f = std::make_shared<FakeAuthBackend>();
    f->localIdentity = k.localIdentity;
    f->listedDeviceIds = k.devices;
    ProviderContainer local{{authBackendProvider.overrideWithValue(f)}};
    auto holder = local.notifier(authProvider);
    if (k.registration) {
      EXPECT_TRUE(runTask(holder->registerUser("a@x", "pw")));
    } else {
      EXPECT_TRUE(runTask(holder->login("a@x", "pw")));
    }
    runTask(holder->whenSettled());
    // The stop concerns the device setup and not the sign-in: the account counts as authenticated
    // in either case.
    EXPECT_EQ(local.read(authProvider).status, AuthStatus::authenticated);
    EXPECT_EQ(local.read(pendingDeviceLinkSuggestionProvider),
              k.stops ? std::optional<std::string>("u1") : std::nullopt);
    // The stop comes before the first step that changes anything, so neither a device
    // registration, a new key, the encryption service nor a bundle may appear after it.
    EXPECT_EQ(f->called("registerWithServer"), !k.stops);
    EXPECT_EQ(f->called("saveMLDSAKeyPair"), !k.stops);
    EXPECT_EQ(f->called("startEncryption u1"), !k.stops);
    EXPECT_EQ(f->called("uploadKeyBundle"), !k.stops);
    // Only a login without an identity here asks the server for the device list.
    EXPECT_EQ(f->called("listDevices(fresh)"), !k.registration && !k.localIdentity);
  }
}

TEST_F(AuthNotifierTest, ADeviceListOfTheWrongShapeCountsAsEmptyAndTheBootstrapGoesOn) {
  // No identity is set up here, so the list is really asked for. An unreadable answer must not
  // block the sign-in or raise a suggestion.
  fake->malformedDeviceList = true;
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  settle();
  EXPECT_EQ(state().status, AuthStatus::authenticated);
  EXPECT_EQ(c.read(pendingDeviceLinkSuggestionProvider), std::nullopt);
  EXPECT_TRUE(fake->called("registerWithServer"));
  EXPECT_TRUE(fake->called("startEncryption u1"));
  EXPECT_TRUE(fake->called("uploadKeyBundle"));
}

TEST_F(AuthNotifierTest, AfterTheStopTheBootstrapGoesOnWithAFreshIdentityOrAfterTheLink) {
  fake->listedDeviceIds = {"dev-old"};
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  settle();
  ASSERT_EQ(c.read(pendingDeviceLinkSuggestionProvider), std::optional<std::string>("u1"));
  // Remembers where the call record ends, so that the slice below holds just what the next step
  // adds.
  const size_t before = fake->calls.size();
  // Choosing a fresh identity skips hasLocalIdentity and the device list. Asking again would find
  // dev-old once more and stop at the same place.
  runTask(auth->setupFreshIdentity("u1"));
  std::vector<std::string> fresh(fake->calls.begin() + before, fake->calls.end());
  EXPECT_EQ(fresh, (std::vector<std::string>{
                       "registerWithServer", "loadMLDSAKeyPair", "saveMLDSAKeyPair", "uploadPqKey",
                       "startEncryption u1", "hasLocalKeyBundle", "uploadKeyBundle"}));

  const size_t again = fake->calls.size();
  // Resuming after a link first drops the running encryption service, here the one started by the
  // fresh identity above, and then goes through device registration to a new start.
  runTask(auth->resumeBootstrapAfterDeviceLink("u1"));
  std::vector<std::string> linked(fake->calls.begin() + again, fake->calls.end());
  ASSERT_FALSE(linked.empty());
  EXPECT_EQ(linked.front(), "clearEncryption");
  EXPECT_EQ(linked[1], "registerWithServer");
  EXPECT_TRUE(std::find(linked.begin(), linked.end(), "startEncryption u1") != linked.end());
}

TEST_F(AuthNotifierTest, AFailedEncryptionStartEndsTheBootstrapAndReachesTheCaller) {
  // Unlike a refused key or bundle upload, this failure is not swallowed: the exception passes
  // through the task to whoever awaits it, and the bundle steps behind it do not run.
  fake->failEncryptionStart = true;
  EXPECT_THROW(runTask(auth->setupFreshIdentity("u1")), std::runtime_error);
  EXPECT_TRUE(fake->called("registerWithServer"));
  EXPECT_FALSE(fake->called("hasLocalKeyBundle"));
  EXPECT_FALSE(fake->called("uploadKeyBundle"));
  // The running mark must be withdrawn on the failing path too, since later calls join a bootstrap
  // that is still under way.
  EXPECT_FALSE(auth->bootstrapRunning());
}

struct KeyRecordCase {
  const char* name;
  std::optional<OrderedJson> record;  // completed with a real key pair when it holds one
  // Whether the signer ends up with the stored key pair; otherwise it holds a newly generated one.
  bool reused;
};

TEST_F(AuthNotifierTest, TheStoredMlDsaKeyIsReusedOnlyWhenBoundToThisDevice) {
  // Makes the stored key pair outside the containers under test, so comparing public keys tells a
  // loaded key from a generated one.
  Signer maker;
  maker.generateKeyPair();
  // Lays the binding fields over the serialised key pair. An empty object yields a valid key that
  // says nothing about its device.
  auto recordWith = [&](OrderedJson binding) {
    OrderedJson r = maker.keyPair()->toJson();
    for (auto it = binding.begin(); it != binding.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  // Reuse needs both the integer version 2 and the id dev-here. The value 2.0 is numerically equal
  // but held as a floating-point number, so the check has to look at the type as well as the
  // value.
  const KeyRecordCase cases[] = {
      {"bound to this device", recordWith({{"deviceBindingVersion", 2}, {"deviceId", "dev-here"}}),
       true},
      {"binding version 1", recordWith({{"deviceBindingVersion", 1}, {"deviceId", "dev-here"}}),
       false},
      {"version 2.0 is not the integer 2",
       recordWith({{"deviceBindingVersion", 2.0}, {"deviceId", "dev-here"}}), false},
      {"another device's", recordWith({{"deviceBindingVersion", 2}, {"deviceId", "dev-old"}}),
       false},
      {"without a binding", recordWith(OrderedJson::object()), false},
      {"no record", std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto f = std::make_shared<FakeAuthBackend>();
    f->storedKeyRecord = k.record;
    ProviderContainer local{{authBackendProvider.overrideWithValue(f)}};
    auto holder = local.notifier(authProvider);
    // Taken from the same container as the notifier, so it is the signer that the bootstrap fills.
    auto signer = local.read(signerProvider);
    runTask(holder->setupFreshIdentity("u1"));
    ASSERT_TRUE(signer->keyPair().has_value());
    // Compares two booleans: the keys must be equal when reuse is expected and must differ when it
    // is not.
    EXPECT_EQ(signer->keyPair()->publicKey == maker.keyPair()->publicKey, k.reused);
    // The public key goes up either way.
    EXPECT_EQ(f->uploadedPqKey, *signer->publicKeyBase64());
    // A reused key is not written back; saving belongs to a newly generated one.
    EXPECT_EQ(f->called("saveMLDSAKeyPair"), !k.reused);
    // A record that is not this device's takes the identity with it.
    const bool foreign = k.record.has_value() && !k.reused;
    // With no record there is nothing foreign to discard, so that row generates a key but leaves
    // the identity and the encryption service alone.
    EXPECT_EQ(f->identityDeleted, foreign);
    EXPECT_EQ(f->count("clearEncryption"), foreign ? 1 : 0);
    if (!k.reused) {
      // The replacement is stored with a full binding, which makes it reusable at the next
      // bootstrap. The row with version 1, for instance, ends with version 2 and dev-here.
      EXPECT_EQ((*f->storedKeyRecord)["deviceBindingVersion"], 2);
      EXPECT_EQ((*f->storedKeyRecord)["deviceId"], "dev-here");
      EXPECT_EQ((*f->storedKeyRecord)["publicKey"], signer->keyPair()->toJson()["publicKey"]);
    }
  }
}

TEST_F(AuthNotifierTest, AFailedKeyUploadIsLoggedAndTheStepStillEndsOk) {
  // A refused public key upload is not fatal. The message, the HTTP status and the compact JSON
  // details go to the error log, and the bootstrap carries on to the encryption service.
  fake->pqUploadAnswer = ApiError{"denied", 403, OrderedJson{{"code", "nope"}}};
  runTask(auth->setupFreshIdentity("u1"));
  EXPECT_TRUE(
      logged(LogLevel::error, "[PQ-Keys] ML-DSA public key upload FAILED: denied (HTTP 403)"));
  EXPECT_TRUE(logged(LogLevel::error, "[PQ-Keys] Error details: {\"code\":\"nope\"}"));
  EXPECT_TRUE(logged(LogLevel::debug, "[Bootstrap] ML-DSA-Schlüssel: ok"));
  EXPECT_TRUE(fake->called("startEncryption u1"));
}

TEST_F(AuthNotifierTest, KeyBundleRefusalsAndWhenABundleIsPublished) {
  struct Case {
    const char* name;
    bool localBundle;
    // Three answers about the server's bundle: true asks for a new upload, false means it still
    // serves, and nullopt means its state could not be learned.
    std::optional<bool> remoteRefresh;
    // The answer to the upload when it is refused; nullopt leaves the backend's default answer in
    // place.
    std::optional<ApiError> refusal;
    bool uploads;
    const char* warning;  // logged once, or nullptr
  };
  // An upload happens when the local bundle is missing or when the server reports that it needs a
  // refresh. An unknown server state with a local bundle present does not trigger one.
  const Case cases[] = {
      {"no local bundle", false, false, std::nullopt, true, nullptr},
      {"server bundle needs a refresh", true, true, std::nullopt, true, nullptr},
      {"server bundle serves", true, false, std::nullopt, false, nullptr},
      {"server state unknown", true, std::nullopt, std::nullopt, false, nullptr},
      {"cooldown", false, false,
       ApiError{"slow down", 429, OrderedJson{{"code", "pre_key_upload_cooldown"}}}, true,
       "Pre-key publication deferred until the cooldown expires"},
      {"other refusal", false, false, ApiError{"full", 409, OrderedJson{{"code", "other"}}}, true,
       "[Bootstrap] Key-Bundle fehlgeschlagen: Upload abgelehnt: full"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The rows share the process-wide log, so a warning from one row would otherwise be counted in
    // the next.
    LogService::instance().clear();
    auto f = std::make_shared<FakeAuthBackend>();
    f->localBundle = k.localBundle;
    f->remoteNeedsRefresh = k.remoteRefresh;
    if (k.refusal) f->bundleUploadAnswer = *k.refusal;
    ProviderContainer local{{authBackendProvider.overrideWithValue(f)}};
    // Both refusals stay inside the step: the caller sees a completed bootstrap and the log
    // carries the reason.
    EXPECT_NO_THROW(runTask(local.notifier(authProvider)->setupFreshIdentity("u1")));
    EXPECT_EQ(f->called("uploadKeyBundle"), k.uploads);
    if (k.warning) {
      EXPECT_TRUE(logged(LogLevel::warning, k.warning));
      // The sum covers both texts, so it also rules out a duplicate or the wrong second warning:
      // the cooldown row gives 1 + 0, the other refusal 0 + 1.
      EXPECT_EQ(
          loggedContaining("Pre-key publication deferred") + loggedContaining("Upload abgelehnt"),
          1);
    }
    // A cooldown counts as a deferral, so the step still reports ok beside its warning. The 409
    // refusal reports failure in place of ok.
    EXPECT_EQ(logged(LogLevel::debug, "[Bootstrap] Key-Bundle: ok"),
              !k.refusal || k.refusal->statusCode == 429);
  }
}

// A failed profile fetch at a first sign-in used to publish "authenticated" without a user id:
// the home screen opened over unscoped storage and the bootstrap ran for nobody.
TEST_F(AuthNotifierTest, AFailedProfileFetchNeverReportsAnAccountWithoutUserId) {
  fake->profileAnswer = ApiError{"Network error: timeout", 0, std::nullopt};
  // Still true, because the password was accepted before the profile was asked for. The failure
  // shows up later, in the state.
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  settle();
  EXPECT_EQ(state().status, AuthStatus::unauthenticated);
  EXPECT_EQ(state().userId, std::nullopt);
  EXPECT_EQ(state().error,
            std::optional<std::string>(std::string(AuthNotifier::kProfileUnavailable) +
                                       "Network error: timeout"));
  EXPECT_EQ(fake->storageUser, std::nullopt);
  EXPECT_TRUE(fake->called("logout"));  // the tokens go with the sign-in
  EXPECT_FALSE(fake->called("registerWithServer"));
  EXPECT_FALSE(fake->called("hasLocalIdentity"));
}

TEST_F(AuthNotifierTest, AFailedProfileFetchKeepsTheAccountOfAnEarlierSignInOfTheSameAddress) {
  fake->localIdentity = true;
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  settle();
  ASSERT_EQ(state().userId, std::optional<std::string>("u1"));

  // Signed in again without a logout; the profile does not come this time.
  fake->profileAnswer = ApiError{"Server error", 500, std::nullopt};
  // Drops the calls of the first sign-in, so that startEncryption u1 below can come from the
  // second one alone.
  fake->calls.clear();
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  settle();
  EXPECT_EQ(state().status, AuthStatus::authenticated);
  EXPECT_EQ(state().userId, std::optional<std::string>("u1"));
  EXPECT_EQ(state().profile->id, "u1");
  EXPECT_EQ(state().error, std::nullopt);
  EXPECT_EQ(fake->storageUser, std::optional<std::string>("u1"));
  EXPECT_TRUE(fake->called("startEncryption u1"));

  // Another address cannot borrow that account.
  fake->calls.clear();
  // The profile fetch still fails here. The address differs from that of the known account, so
  // falling back to u1 would open one person's storage for another.
  EXPECT_TRUE(runTask(auth->login("b@x", "pw")));
  settle();
  EXPECT_EQ(state().status, AuthStatus::unauthenticated);
  EXPECT_EQ(state().userId, std::nullopt);
  EXPECT_FALSE(fake->called("startEncryption u1"));
}

// Overlapping sign-ins used to run twice: two logins, two profile requests, two bootstraps.
TEST_F(AuthNotifierTest, OverlappingSignInsAndBootstrapsAreJoined) {
  fake->localIdentity = true;
  fake->loginGate = std::make_shared<Gate>();
  // All three calls are made while the login is held at the gate. The registration uses the same
  // address, so it takes the result of the running login and sends no request of its own.
  Task<bool> first = auth->login("a@x", "pw");
  Task<bool> second = auth->login("a@x", "pw");
  Task<bool> third = auth->registerUser("a@x", "pw");
  fake->loginGate->open();
  EXPECT_TRUE(runTask(first));
  EXPECT_TRUE(runTask(second));
  EXPECT_TRUE(runTask(third));
  settle();
  EXPECT_EQ(fake->count("login"), 1);
  EXPECT_FALSE(fake->called("registerUser"));
  EXPECT_EQ(fake->count("getMyProfile"), 1);
  EXPECT_EQ(fake->count("registerWithServer"), 1);

  // A login while the bootstrap of the same account still runs joins that bootstrap.
  fake->calls.clear();
  // Holds the bootstrap inside the encryption start, which gives the calls below a run to join.
  fake->encryptionGate = std::make_shared<Gate>();
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  // Pumps events until the step is reached. The limit of 1000 rounds turns a bootstrap that does
  // not get there into a failed assertion and not an endless loop.
  for (int i = 0; i < 1000 && !fake->called("startEncryption u1"); ++i) test::drainEvents(1);
  ASSERT_TRUE(auth->bootstrapRunning());
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  // A direct request for a bootstrap joins as well, not just one that follows a login.
  Task<void> fresh = auth->setupFreshIdentity("u1");
  test::drainEvents();
  fake->encryptionGate->open();
  settle();
  runTask(fresh);
  // Each login had ended before the next began, so both reach the backend. What they share is the
  // bootstrap, hence the counts of 1 below.
  EXPECT_EQ(fake->count("login"), 2);
  EXPECT_EQ(fake->count("registerWithServer"), 1);
  EXPECT_EQ(fake->count("startEncryption u1"), 1);
  EXPECT_EQ(fake->count("uploadKeyBundle"), 1);
}

TEST_F(AuthNotifierTest, ASignInForAnotherAddressGetsItsOwnOutcome) {
  fake->localIdentity = true;
  // Gives b@x a refusal of its own, while a@x keeps the default answer. A joined result would
  // therefore show up as true for both.
  fake->loginAnswerFor.emplace("b@x", ApiError{AuthService::kInvalidLogin, 401, std::nullopt});
  fake->loginGate = std::make_shared<Gate>();
  Task<bool> first = auth->login("a@x", "pw");
  Task<bool> second = auth->login("b@x", "other");
  fake->loginGate->open();
  EXPECT_TRUE(runTask(first));
  EXPECT_FALSE(runTask(second));
  settle();
  // The second sign-in is sent separately and comes last, so its refusal decides the final state
  // even though a@x was accepted.
  EXPECT_EQ(fake->count("login"), 2);
  EXPECT_EQ(fake->lastLoginEmail, "b@x");
  EXPECT_EQ(state().status, AuthStatus::unauthenticated);
  EXPECT_EQ(state().error, std::optional<std::string>(AuthService::kInvalidLogin));
}

TEST_F(AuthNotifierTest, ALogoutDuringTheBootstrapEndsIt) {
  // The two rounds hold the bootstrap at different waits, as each place where it resumes has to
  // notice that the account has gone.
  for (const bool duringDeviceCheck : {false, true}) {
    SCOPED_TRACE(duringDeviceCheck ? "during the device check" : "during device registration");
    auto f = std::make_shared<FakeAuthBackend>();
    ProviderContainer local{{authBackendProvider.overrideWithValue(f)}};
    auto a = local.notifier(authProvider);
    auto gate = std::make_shared<Gate>();
    std::string held;
    if (duringDeviceCheck) {
      // Another device and no identity here would normally raise the link suggestion, so the
      // released check must not publish one after the logout.
      f->listedDeviceIds = {"dev-other"};
      f->devicesGate = gate;
      held = "listDevices(fresh)";
    } else {
      f->localIdentity = true;
      f->registerGate = gate;
      held = "registerWithServer";
    }
    EXPECT_TRUE(runTask(a->login("a@x", "pw")));
    for (int i = 0; i < 1000 && !f->called(held); ++i) test::drainEvents(1);
    ASSERT_TRUE(a->bootstrapRunning());
    // The logout completes while the bootstrap is still held, so it does not wait for that run to
    // finish.
    runTask(a->logout());
    // Releases the old run after the state was reset. From here it may not load a key, start
    // encryption or upload a bundle, or the signed-out state would be filled again.
    gate->open();
    runTask(a->whenSettled());
    EXPECT_EQ(local.read(authProvider), AuthState{});
    EXPECT_EQ(local.read(pendingDeviceLinkSuggestionProvider), std::nullopt);
    EXPECT_FALSE(local.read(signerProvider)->keyPair().has_value());
    EXPECT_FALSE(f->called("loadMLDSAKeyPair"));
    EXPECT_FALSE(f->called("startEncryption u1"));
    EXPECT_FALSE(f->called("uploadKeyBundle"));
    EXPECT_EQ(f->storageUser, std::nullopt);
  }
}

TEST_F(AuthNotifierTest, ASignInAfterALogoutRunsABootstrapOfItsOwn) {
  fake->localIdentity = true;
  // Both sign-ins meet this gate, so the first bootstrap is still waiting in device registration
  // when the second one starts.
  fake->registerGate = std::make_shared<Gate>();
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  for (int i = 0; i < 1000 && !fake->called("registerWithServer"); ++i) test::drainEvents(1);
  runTask(auth->logout());
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  fake->registerGate->open();
  settle();
  // Two registrations show that the second sign-in did not join the ended run. One encryption
  // start and one bundle show that the first run stopped once it was released.
  EXPECT_EQ(fake->count("registerWithServer"), 2);
  EXPECT_EQ(fake->count("startEncryption u1"), 1);
  EXPECT_EQ(fake->count("uploadKeyBundle"), 1);
  EXPECT_TRUE(c.read(signerProvider)->keyPair().has_value());
  EXPECT_EQ(state().status, AuthStatus::authenticated);
}

TEST_F(AuthNotifierTest, AProfileAnswerAfterTheContainerWentTouchesNothing) {
  auto f = std::make_shared<FakeAuthBackend>();
  f->profileGate = std::make_shared<Gate>();
  // Held by pointer so that the container can be destroyed while the profile request is open. The
  // backend is owned separately and outlives it, so its gate can still be opened and its calls
  // inspected.
  auto local = std::unique_ptr<ProviderContainer>(
      new ProviderContainer{{authBackendProvider.overrideWithValue(f)}});
  EXPECT_TRUE(runTask(local->notifier(authProvider)->login("a@x", "pw")));
  ASSERT_TRUE(f->called("getMyProfile"));
  local.reset();
  f->profileGate->open();
  // Lets the late answer arrive. whenSettled() is no option here, since the test keeps no notifier
  // to ask.
  test::drainEvents();
  EXPECT_EQ(f->storageUser, std::nullopt);
  EXPECT_FALSE(f->called("hasLocalIdentity"));
  EXPECT_FALSE(f->called("registerWithServer"));
}

TEST_F(AuthNotifierTest, AJoinedBootstrapSharesItsFailure) {
  fake->encryptionGate = std::make_shared<Gate>();
  fake->failEncryptionStart = true;
  Task<void> a = auth->setupFreshIdentity("u1");
  // Joins the run started above although it enters through another method. Each task must deliver
  // the exception, or the second caller would take the failed bootstrap for a finished one.
  Task<void> b = auth->resumeBootstrapAfterDeviceLink("u1");
  fake->encryptionGate->open();
  EXPECT_THROW(runTask(a), std::runtime_error);
  EXPECT_THROW(runTask(b), std::runtime_error);
  EXPECT_EQ(fake->count("startEncryption u1"), 1);
}

TEST_F(AuthNotifierTest, RegistrationRefusedOrAcceptedAsALogin) {
  fake->registerAnswer = ApiError{AuthService::kEmailTaken, 409, std::nullopt};
  EXPECT_FALSE(runTask(auth->registerUser("a@x", "pw")));
  EXPECT_EQ(state().status, AuthStatus::unauthenticated);
  EXPECT_EQ(state().error, std::optional<std::string>(AuthService::kEmailTaken));
  // A refused registration ends there and does not go on to a login with the same credentials.
  EXPECT_FALSE(fake->called("login"));

  fake->registerAnswer = ApiOk<UserProfile>{FakeAuthBackend::profile("u1", "a@x"), 201};
  EXPECT_TRUE(runTask(auth->registerUser("a@x", "pw")));
  settle();
  EXPECT_EQ(state().status, AuthStatus::authenticated);
  // The refusal from the first attempt must not linger once the second is accepted.
  EXPECT_EQ(state().error, std::nullopt);
}

TEST_F(AuthNotifierTest, LogoutReturnsToTheInitialStateAndKeepsTheStoredKeys) {
  fake->localIdentity = true;
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  settle();
  auto signer = c.read(signerProvider);
  ASSERT_TRUE(signer->keyPair().has_value());
  // A copy taken before the logout, to prove that clearing the signer in memory leaves the stored
  // record unchanged.
  const auto stored = fake->storedKeyRecord;
  fake->calls.clear();
  runTask(auth->logout());
  EXPECT_EQ(state(), AuthState{});
  EXPECT_EQ(fake->storageUser, std::nullopt);
  EXPECT_FALSE(signer->keyPair().has_value());
  // The exact list matters: the encryption service is cleared before the backend logout, and no
  // call that deletes or saves keys may join them.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"clearEncryption", "logout"}));
  EXPECT_EQ(fake->storedKeyRecord, stored);
}

TEST_F(AuthNotifierTest, ProfileChangesTouchOnlyProfileAndError) {
  // No profile yet: a new avatar changes nothing.
  runTask(auth->uploadAvatar("/tmp/a.png"));
  EXPECT_EQ(state(), AuthState{});

  fake->localIdentity = true;
  EXPECT_TRUE(runTask(auth->login("a@x", "pw")));
  settle();
  const auto avatar = runTask(auth->uploadAvatar("/tmp/a.png"));
  EXPECT_TRUE(avatar.isOk());
  EXPECT_EQ(state().profile->avatarUrl, std::optional<std::string>("/api/v1/avatars/u1.png"));

  fake->updateAnswer = ApiError{"Zu lang", 400, std::nullopt};
  // A refused update is reported in the error field and leaves the sign-in standing.
  EXPECT_FALSE(runTask(auth->updateProfile("A", "", OrderedJson::object(), std::nullopt)).isOk());
  EXPECT_EQ(state().status, AuthStatus::authenticated);
  EXPECT_EQ(state().error, std::optional<std::string>("Zu lang"));
  auth->clearError();
  EXPECT_EQ(state().error, std::nullopt);

  UserProfile renamed = FakeAuthBackend::profile("u1", "a@x");
  renamed.displayName = "Anna";
  fake->updateAnswer = ApiOk<UserProfile>{renamed, 200};
  runTask(auth->updateProfile("Anna", "", OrderedJson::object(), std::nullopt));
  // The stored profile is replaced as a whole by the one in the server's answer, while the user id
  // stays as it was.
  EXPECT_EQ(state().profile, std::optional<UserProfile>(renamed));
  EXPECT_EQ(state().userId, std::optional<std::string>("u1"));
}

}  // namespace
}  // namespace varnel::ui
