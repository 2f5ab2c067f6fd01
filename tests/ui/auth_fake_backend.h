/*
 * Plays the whole backend of the sign-in from plain public fields. A typical method appends its
 * name to the call list, waits at its gate if the test set one, and then returns the answer field.
 * Because the entry comes before the wait and the answer is read after it, a test can see that a
 * call has arrived, change the outcome, and only then open the gate. Little state links the
 * methods: the saved key record and the storage user are read back by later calls, while the other
 * answers stay as the test left them.
 */
#pragma once
// A scripted stand-in for the services behind the sign-in: every answer is set by the test,
// every call is recorded in order, and a call can be held open until the test releases it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/errors.h"
#include "support/async_test.h"
#include "ui/state/auth_notifier.h"

namespace varnel::test {

class FakeAuthBackend final : public ui::AuthBackend {
 public:
  // Answers.
  ApiResult<AuthTokens> loginAnswer = ApiOk<AuthTokens>{{"access", "refresh"}, 200};
  // Answers for particular addresses; the others get loginAnswer.
  std::map<std::string, ApiResult<AuthTokens>> loginAnswerFor;
  // The default profile answers all name the same user, u1, so registering, loading and updating
  // agree unless a test sets one apart.
  ApiResult<UserProfile> registerAnswer = ApiOk<UserProfile>{profile("u1", "a@x"), 201};
  ApiResult<UserProfile> profileAnswer = ApiOk<UserProfile>{profile("u1", "a@x"), 200};
  ApiResult<UserProfile> updateAnswer = ApiOk<UserProfile>{profile("u1", "a@x"), 200};
  ApiResult<std::string> avatarAnswer = ApiOk<std::string>{"/api/v1/avatars/u1.png", 200};
  ApiResult<OrderedJson> pqUploadAnswer = ApiOk<OrderedJson>{OrderedJson::object(), 200};
  ApiResult<OrderedJson> bundleUploadAnswer = ApiOk<OrderedJson>{OrderedJson::object(), 200};
  std::string ownDeviceId = "dev-here";
  // Starts empty and is independent of ownDeviceId: a test that wants this device listed must add
  // it, as registerWithServer doesn't.
  std::vector<std::string> listedDeviceIds;
  bool localIdentity = false;
  bool localBundle = false;
  // Has three outcomes: true, false, or nullopt, which is handed to the caller unchanged.
  std::optional<bool> remoteNeedsRefresh = false;
  bool failEncryptionStart = false;
  // The device list answer is of the wrong shape (the service throws).
  bool malformedDeviceList = false;
  // Both preset and result: loadMLDSAKeyPair returns it and saveMLDSAKeyPair replaces it, so a
  // test can fill it beforehand or inspect it afterwards.
  std::optional<OrderedJson> storedKeyRecord;

  // Calls held open until opened.
  std::shared_ptr<Gate> loginGate;
  std::shared_ptr<Gate> profileGate;
  std::shared_ptr<Gate> encryptionGate;
  // Holds registerWithServer, the device's registration; registerUser has no gate.
  std::shared_ptr<Gate> registerGate;
  std::shared_ptr<Gate> devicesGate;

  // What happened.
  std::vector<std::string> calls;
  std::optional<std::string> storageUser;
  bool identityDeleted = false;

  static UserProfile profile(std::string id, std::string email) {
    UserProfile p;
    p.id = std::move(id);
    p.email = std::move(email);
    return p;
  }
  // Compares whole entries, arguments included: after one "listDevices" and one
  // "listDevices(fresh)", count("listDevices") is 1. A start of encryption is found only with its
  // user, as in "startEncryption u1".
  int count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += (c == call);
    return n;
  }
  bool called(const std::string& call) const { return count(call) > 0; }

  Task<ApiResult<AuthTokens>> login(std::string email, std::string) override {
    calls.push_back("login");
    lastLoginEmail = email;
    // The local copy keeps the gate alive during the wait even if the test resets or replaces the
    // member meanwhile. The other gated methods do the same.
    if (auto gate = loginGate) co_await gate->wait();
    // An entry for the address wins over loginAnswer, and both are looked up after the gate.
    if (auto it = loginAnswerFor.find(email); it != loginAnswerFor.end()) co_return it->second;
    co_return loginAnswer;
  }
  Task<ApiResult<UserProfile>> registerUser(std::string, std::string) override {
    calls.push_back("registerUser");
    co_return registerAnswer;
  }
  // The hook the account holder gave for a session the server refused for good.
  std::function<void()> sessionRefused;
  // Only stores the hook. A test calls sessionRefused itself to play the refusal, and must do so
  // after a hook was given, since calling an empty std::function throws.
  void onSessionRefused(std::function<void()> hook) override { sessionRefused = std::move(hook); }

  Task<void> logout() override {
    calls.push_back("logout");
    co_return;
  }
  Task<ApiResult<UserProfile>> getMyProfile() override {
    calls.push_back("getMyProfile");
    if (auto gate = profileGate) co_await gate->wait();
    co_return profileAnswer;
  }
  Task<ApiResult<UserProfile>> updateProfile(std::string, std::string, OrderedJson,
                                             std::optional<std::string>) override {
    calls.push_back("updateProfile");
    co_return updateAnswer;
  }
  Task<ApiResult<std::string>> uploadAvatar(std::string) override {
    calls.push_back("uploadAvatar");
    co_return avatarAnswer;
  }
  Task<ApiResult<OrderedJson>> uploadPqKey(std::string publicKeyBase64) override {
    calls.push_back("uploadPqKey");
    // Kept whatever pqUploadAnswer says, so the key of a failed upload can be checked too.
    uploadedPqKey = publicKeyBase64;
    co_return pqUploadAnswer;
  }

  void setStorageUserId(std::optional<std::string> userId) override { storageUser = userId; }
  std::optional<std::string> storageUserId() const override { return storageUser; }
  Task<std::optional<OrderedJson>> loadMLDSAKeyPair() override {
    calls.push_back("loadMLDSAKeyPair");
    co_return storedKeyRecord;
  }
  Task<void> saveMLDSAKeyPair(OrderedJson record) override {
    calls.push_back("saveMLDSAKeyPair");
    storedKeyRecord = std::move(record);
    co_return;
  }
  // Sets the flag alone; localIdentity and storedKeyRecord keep their values, so a test that needs
  // them gone clears them itself.
  Task<void> deleteIdentityKeyPair() override {
    calls.push_back("deleteIdentityKeyPair");
    identityDeleted = true;
    co_return;
  }

  // Adds no entry to calls, so tests comparing the recorded order needn't account for it.
  Task<std::string> deviceId() override { co_return ownDeviceId; }
  Task<void> registerWithServer() override {
    calls.push_back("registerWithServer");
    if (auto gate = registerGate) co_await gate->wait();
    co_return;
  }
  Task<std::vector<RemoteDevice>> listDevices(std::string, bool forceRefresh) override {
    calls.push_back(forceRefresh ? "listDevices(fresh)" : "listDevices");
    if (auto gate = devicesGate) co_await gate->wait();
    // Thrown after the gate, so the failure can be timed against other steps.
    if (malformedDeviceList) throw TypeError("device list is not a JSON array");
    std::vector<RemoteDevice> out;
    // Only the id is filled in; the remaining fields are empty or zero.
    for (const auto& id : listedDeviceIds) out.push_back(RemoteDevice{id, "", "", 0});
    co_return out;
  }

  Task<bool> hasLocalIdentity() override {
    calls.push_back("hasLocalIdentity");
    co_return localIdentity;
  }
  Task<void> startEncryption(std::string userId) override {
    calls.push_back("startEncryption " + userId);
    if (auto gate = encryptionGate) co_await gate->wait();
    // Comes after the entry and the gate: a failed start still counts as called, and failure can
    // be chosen while the call is held.
    if (failEncryptionStart) throw std::runtime_error("encryption start failed");
    co_return;
  }
  Task<void> clearEncryption() override {
    calls.push_back("clearEncryption");
    co_return;
  }
  Task<bool> hasLocalKeyBundle() override {
    calls.push_back("hasLocalKeyBundle");
    co_return localBundle;
  }
  Task<std::optional<bool>> remoteKeyBundleNeedsRefresh(std::string) override {
    calls.push_back("remoteKeyBundleNeedsRefresh");
    co_return remoteNeedsRefresh;
  }
  Task<ApiResult<OrderedJson>> uploadKeyBundle() override {
    calls.push_back("uploadKeyBundle");
    co_return bundleUploadAnswer;
  }

  std::string lastLoginEmail;
  std::string uploadedPqKey;
};

}  // namespace varnel::test
