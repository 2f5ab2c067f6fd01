// Chats against the test server: direct chats found again, groups with members, per-user names,
// the admin role and its rules, and answers of the wrong shape.
#include "server/chat_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/support/server_fixture.h"
#include "server/auth_service.h"
#include "server/device_identity_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "support/async_test.h"

using namespace varnel;
using ::testing::ElementsAre;
using testserver::Response;
using varnel::test::runTask;

namespace {

// One signed-in account. The login is held by api, not by the service that performed it, so other
// services built on the same api, as the last part of the list test does, act as this account too.
struct Client {
  std::string id;
  std::shared_ptr<ApiService> api;
  std::shared_ptr<ChatService> chats;
};

class ChatServiceTest : public varnel::test::ServerTest {
 protected:
  // The account is written straight into the server's state and then logged in over a real
  // request. Each call makes its own api, so several accounts stay signed in side by side within
  // one test.
  Client signIn(const std::string& email, const std::string& displayName) {
    // This must stay a reference: the display name is set on the server's own record, and with a
    // copy the server would not know the name that direct chats are later checked for.
    testserver::User& user = m_server->state().createUser(email, "pw");
    user.displayName = displayName;
    auto api = makeApi(trustingOptions());
    const auto login = runTask(AuthService(api).login(email, "pw"));
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so does not
    // compile in a function that returns a Client.
    EXPECT_TRUE(login.isOk());
    return Client{user.id, api, std::make_shared<ChatService>(api)};
  }

  // Keeps the order of chat.members, so the ElementsAre checks on the result test the order of the
  // members as well as who they are.
  static std::vector<std::string> memberIds(const ChatData& chat) {
    std::vector<std::string> ids;
    for (const auto& m : chat.members) ids.push_back(m.id);
    return ids;
  }

  // Takes the error() of a result, which is null when the call succeeded, so an unexpected success
  // fails at the first check. An ASSERT here leaves only this helper; the calling test runs on.
  static void expectRefused(const ApiError* e, int status, const std::string& code) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->statusCode, status);
    // Checked before the code is read, because an error raised without a body from the server may
    // have no details to look into.
    ASSERT_TRUE(e->details);
    EXPECT_EQ(e->details->value("code", ""), code);
    // The typed message has to match the one in the error body; if the body carries none, the
    // typed message must be empty.
    EXPECT_EQ(e->message, e->details->value("message", ""));
  }
};

TEST_F(ChatServiceTest, DirectChatIsCreatedOnceAndFoundAgain) {
  const Client anna = signIn("anna@example.org", "Anna");
  const Client bob = signIn("bob@example.org", "Bob");

  m_server->clearRequestLog();
  auto created = runTask(anna.chats->createDirectChat(bob.id));
  ASSERT_TRUE(created.isOk()) << created.error()->message;
  // The server answered 201; the typed result reports 200.
  EXPECT_EQ(created.statusCode(), 200);
  // back() is whatever request came last, so these checks have to stand before the next call to
  // the server.
  const auto& request = m_server->requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/v1/chats");
  // The body is compared as text, so the order of the keys and the missing spaces count too. Only
  // Bob is named; the server adds the caller itself and lists her first.
  EXPECT_EQ(request.body.toStdString(),
            R"({"type":"direct","participant_ids":[")" + bob.id + R"("]})");

  const ChatData& chat = created.ok()->data;
  EXPECT_EQ(chat.type, ChatType::direct);
  EXPECT_THAT(chat.participantIds, ElementsAre(anna.id, bob.id));
  EXPECT_THAT(memberIds(chat), ElementsAre(anna.id, bob.id));
  EXPECT_EQ(chat.members[1].displayName, "Bob");
  // A direct chat has no name of its own: the default is the other person's, so Anna reads "Bob"
  // here and Bob reads "Anna" for the same chat further down.
  EXPECT_EQ(chat.defaultDisplayName, "Bob");
  EXPECT_FALSE(chat.adminUserId);

  // The same pair gets the same chat again, from either side.
  auto again = runTask(anna.chats->createDirectChat(bob.id));
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(again.ok()->data.id, chat.id);
  auto fromBob = runTask(bob.chats->createDirectChat(anna.id));
  ASSERT_TRUE(fromBob.isOk());
  EXPECT_EQ(fromBob.ok()->data.id, chat.id);
  EXPECT_EQ(fromBob.ok()->data.defaultDisplayName, "Anna");

  // The chat with oneself (for the own other devices) is a chat of its own.
  auto self = runTask(anna.chats->createDirectChat(anna.id));
  ASSERT_TRUE(self.isOk());
  EXPECT_NE(self.ok()->data.id, chat.id);
  // Caller and participant are the same user here, and the id is listed once, not twice.
  EXPECT_THAT(self.ok()->data.participantIds, ElementsAre(anna.id));
  EXPECT_EQ(runTask(anna.chats->createDirectChat(anna.id)).ok()->data.id, self.ok()->data.id);

  auto annaChats = runTask(anna.chats->listChats());
  ASSERT_TRUE(annaChats.isOk());
  EXPECT_EQ(annaChats.statusCode(), 200);
  // Five create calls have left two chats: Anna's two and Bob's one share the first, and her two
  // calls for herself share the second.
  ASSERT_EQ(annaChats.ok()->data.size(), 2u);
  // Compares the whole ChatData, so a listed entry must carry the same fields as the answer to its
  // creation. The chat created first is listed first.
  EXPECT_EQ(annaChats.ok()->data[0], chat);
  // Bob sees only the shared chat; Anna's chat with herself does not reach his list.
  EXPECT_EQ(runTask(bob.chats->listChats()).ok()->data.size(), 1u);

  auto read = runTask(bob.chats->getChat(chat.id));
  ASSERT_TRUE(read.isOk());
  EXPECT_EQ(read.ok()->data.id, chat.id);
  EXPECT_EQ(m_server->requests().back().path, "/api/v1/chats/" + chat.id);

  // A direct chat has no admin role to hand on.
  expectRefused(runTask(anna.chats->transferAdmin(chat.id, bob.id)).error(), 400, "NOT_A_GROUP");
  expectRefused(runTask(anna.chats->createDirectChat("no-such-user")).error(), 404,
                "USER_NOT_FOUND");
}

TEST_F(ChatServiceTest, GroupMembersAndTheAdminRole) {
  const Client anna = signIn("anna@example.org", "Anna");
  const Client bob = signIn("bob@example.org", "Bob");
  const Client carla = signIn("carla@example.org", "Carla");
  const Client dora = signIn("dora@example.org", "Dora");

  m_server->clearRequestLog();
  auto created = runTask(anna.chats->createGroupChat("Team", {bob.id, carla.id}));
  ASSERT_TRUE(created.isOk()) << created.error()->message;
  EXPECT_EQ(created.statusCode(), 200);
  EXPECT_EQ(m_server->requests().back().body.toStdString(),
            R"({"type":"group","name":"Team","participant_ids":[")" + bob.id + R"(",")" + carla.id +
                R"("]})");
  const std::string groupId = created.ok()->data.id;
  EXPECT_EQ(created.ok()->data.type, ChatType::group);
  EXPECT_EQ(created.ok()->data.name, "Team");
  EXPECT_EQ(created.ok()->data.adminUserId, anna.id);
  // The revision counts changes to the set of members: 1 at creation, 2 after Dora is added, still
  // 2 after the admin role moves, 3 after Carla is removed.
  EXPECT_EQ(created.ok()->data.membershipRevision, 1);
  EXPECT_THAT(memberIds(created.ok()->data), ElementsAre(anna.id, bob.id, carla.id));

  // A rename is the caller's own name for the chat; the others keep the group's name.
  auto renamed = runTask(anna.chats->updateChatDisplayName(groupId, "Unser Team"));
  ASSERT_TRUE(renamed.isOk());
  EXPECT_EQ(m_server->requests().back().method, "PUT");
  EXPECT_EQ(m_server->requests().back().path, "/api/v1/chats/" + groupId + "/display-name");
  EXPECT_EQ(m_server->requests().back().body.toStdString(), R"({"display_name":"Unser Team"})");
  EXPECT_EQ(renamed.ok()->data.displayName, "Unser Team");
  EXPECT_EQ(renamed.ok()->data.defaultDisplayName, "Team");
  EXPECT_EQ(renamed.ok()->data.name, "Team");
  EXPECT_EQ(runTask(bob.chats->getChat(groupId)).ok()->data.displayName, "Team");
  // An empty name takes the caller's own name away. It is sent as an empty string, not left out of
  // the body, and the display name falls back to "Team".
  auto cleared = runTask(anna.chats->updateChatDisplayName(groupId, ""));
  ASSERT_TRUE(cleared.isOk());
  EXPECT_EQ(m_server->requests().back().body.toStdString(), R"({"display_name":""})");
  EXPECT_EQ(cleared.ok()->data.displayName, "Team");

  // Only the admin adds members; a refusal passes on unchanged.
  expectRefused(runTask(bob.chats->addMembers(groupId, {dora.id})).error(), 403, "NOT_ADMIN");
  // Bob is already a member. The client sends both ids as given, and the server adds Dora alone,
  // without a second entry for Bob, in one revision step.
  auto added = runTask(anna.chats->addMembers(groupId, {dora.id, bob.id}));
  ASSERT_TRUE(added.isOk());
  EXPECT_EQ(m_server->requests().back().body.toStdString(),
            R"({"user_ids":[")" + dora.id + R"(",")" + bob.id + R"("]})");
  EXPECT_THAT(memberIds(added.ok()->data), ElementsAre(anna.id, bob.id, carla.id, dora.id));
  EXPECT_EQ(added.ok()->data.membershipRevision, 2);

  // Handing the role on.
  auto transferred = runTask(anna.chats->transferAdmin(groupId, bob.id));
  ASSERT_TRUE(transferred.isOk());
  EXPECT_EQ(m_server->requests().back().path, "/api/v1/chats/" + groupId + "/admin");
  EXPECT_EQ(m_server->requests().back().body.toStdString(), R"({"user_id":")" + bob.id + "\"}");
  EXPECT_EQ(transferred.ok()->data.adminUserId, bob.id);
  EXPECT_EQ(transferred.ok()->data.membershipRevision, 2);
  // Anna gave the role away a moment ago, so she cannot take it back herself.
  expectRefused(runTask(anna.chats->transferAdmin(groupId, anna.id)).error(), 403, "NOT_ADMIN");

  // Removing a member: only the admin removes others.
  expectRefused(runTask(anna.chats->removeMember(groupId, carla.id)).error(), 403, "NOT_ADMIN");
  auto removed = runTask(bob.chats->removeMember(groupId, carla.id));
  ASSERT_TRUE(removed.isOk()) << removed.error()->message;
  EXPECT_EQ(removed.statusCode(), 200);
  EXPECT_EQ(m_server->requests().back().method, "DELETE");
  EXPECT_EQ(m_server->requests().back().path, "/api/v1/chats/" + groupId + "/members/" + carla.id);
  // Removal answers with plain JSON and not with a chat. The default of 0 makes a missing field
  // fail the comparison with 3.
  EXPECT_EQ(removed.ok()->data.value("membership_revision", 0), 3);
  // A removed member gets 403 while the group still exists; after the group is deleted, the same
  // read by Bob gives 404.
  expectRefused(runTask(carla.chats->getChat(groupId)).error(), 403, "NOT_A_MEMBER");
  EXPECT_TRUE(runTask(carla.chats->listChats()).ok()->data.empty());
  auto afterRemoval = runTask(anna.chats->getChat(groupId));
  EXPECT_THAT(memberIds(afterRemoval.ok()->data), ElementsAre(anna.id, bob.id, dora.id));
  EXPECT_EQ(afterRemoval.ok()->data.membershipRevision, 3);

  // The admin may not leave before handing the role on; a member may leave.
  expectRefused(runTask(bob.chats->removeMember(groupId, bob.id)).error(), 409,
                "ADMIN_MUST_TRANSFER_BEFORE_LEAVING");
  ASSERT_TRUE(runTask(anna.chats->removeMember(groupId, anna.id)).isOk());
  // Anna is now neither member nor admin, and the answer names the membership. Dora, still a
  // member, is told NOT_ADMIN for the same request.
  expectRefused(runTask(anna.chats->deleteChat(groupId)).error(), 403, "NOT_A_MEMBER");

  // Only the admin deletes the group.
  expectRefused(runTask(dora.chats->deleteChat(groupId)).error(), 403, "NOT_ADMIN");
  auto deleted = runTask(bob.chats->deleteChat(groupId));
  ASSERT_TRUE(deleted.isOk());
  EXPECT_EQ(m_server->requests().back().path, "/api/v1/chats/" + groupId);
  expectRefused(runTask(bob.chats->getChat(groupId)).error(), 404, "CHAT_NOT_FOUND");
}

TEST_F(ChatServiceTest, AnswersAreFoldedOrFailTheTask) {
  const Client anna = signIn("anna@example.org", "Anna");

  // An answer of the wrong shape throws out of the task and does not come back as an error result.
  // One bad entry, here the string "c2" after a valid chat, fails the whole list.
  m_server->injectFault("GET", "/api/v1/chats",
                        Response::raw(200, "application/json", R"([{"id":"c1"},"c2"])"));
  EXPECT_THROW(runTask(anna.chats->listChats()), TypeError);
  m_server->injectFault("GET", "/api/v1/chats/c1",
                        Response::raw(200, "application/json", R"({"id":5})"));
  EXPECT_THROW(runTask(anna.chats->getChat("c1")), TypeError);
  m_server->injectFault(
      "PUT", "/api/v1/chats/c1/admin",
      Response::raw(200, "application/json", R"({"id":"c1","membership_revision":"2"})"));
  // A revision sent as the string "2" raises FormatError, whereas the wrong types in the two cases
  // above raise TypeError.
  EXPECT_THROW(runTask(anna.chats->transferAdmin("c1", "u")), FormatError);

  // Any 2xx is a success with status 200; the answer object comes back as it was sent.
  m_server->injectFault("POST", "/api/v1/chats",
                        Response::raw(202, "application/json", R"({"id":"c9","type":"group"})"));
  auto accepted = runTask(anna.chats->createGroupChat("G", {}));
  ASSERT_TRUE(accepted.isOk());
  EXPECT_EQ(accepted.statusCode(), 200);
  EXPECT_EQ(accepted.ok()->data.id, "c9");
  m_server->injectFault("DELETE", "/api/v1/chats/c9/members/u1", Response::empty(204));
  auto none = runTask(anna.chats->removeMember("c9", "u1"));
  ASSERT_TRUE(none.isOk());
  EXPECT_EQ(none.statusCode(), 200);
  // A 204 has no body, and the caller still gets an empty object, so reading a field with a
  // default works as usual.
  EXPECT_EQ(none.ok()->data, OrderedJson::object());
  m_server->injectFault("DELETE", "/api/v1/chats/c9",
                        Response::raw(202, "application/json", R"({"queued":true})"));
  auto queued = runTask(anna.chats->deleteChat("c9"));
  ASSERT_TRUE(queued.isOk());
  EXPECT_EQ(queued.statusCode(), 200);
  EXPECT_EQ(queued.ok()->data, OrderedJson({{"queued", true}}));

  // Errors pass on with their status, message and body.
  m_server->injectFault("GET", "/api/v1/chats", Response::error(503, "Wartung", "MAINTENANCE"));
  auto down = runTask(anna.chats->listChats());
  expectRefused(down.error(), 503, "MAINTENANCE");
  EXPECT_EQ(down.error()->message, "Wartung");
}

// Lists longer than the client takes are refused as a whole with a clear error, before any of
// their entries is built; one entry fewer is taken.
TEST_F(ChatServiceTest, ListsPastTheirBoundAreRefusedWithAClearError) {
  const Client anna = signIn("anna@example.org", "Anna");
  // Builds a JSON array of count copies of element, with a comma before each one but the first: a
  // count of 2 gives [x,x], a count of 0 gives [].
  const auto listOf = [](size_t count, const char* element) {
    QByteArray body = "[";
    for (size_t i = 0; i < count; ++i) body += (i ? "," : "") + QByteArray(element);
    return Response::raw(200, "application/json", body + "]");
  };
  const size_t chats = ChatService::kMaxListedChats;
  m_server->injectFault("GET", "/api/v1/chats", listOf(chats + 1, R"({"id":"c"})"));
  auto refused = runTask(anna.chats->listChats());
  ASSERT_FALSE(refused.isOk());
  // Status 0 marks a refusal made by the client itself; the server had answered 200.
  EXPECT_EQ(refused.error()->statusCode, 0);
  EXPECT_EQ(refused.error()->message, "The server listed 2001 chats, more than the 2000 accepted");
  m_server->injectFault("GET", "/api/v1/chats", listOf(chats, R"({"id":"c"})"));
  // Exactly 2000 entries pass. They all share the id "c", so the bound counts entries and equal
  // ids are not merged.
  EXPECT_EQ(runTask(anna.chats->listChats()).ok()->data.size(), chats);

  AuthService auth(anna.api);
  m_server->injectFault("GET", "/api/v1/users",
                        listOf(AuthService::kMaxListedUsers + 1, R"({"id":"u"})"));
  const auto users = runTask(auth.listUsers("a"));
  ASSERT_FALSE(users.isOk());
  EXPECT_EQ(users.error()->message, "The server listed 1001 users, more than the 1000 accepted");

  // A device list past its bound counts as one the server did not give.
  auto storage = std::make_shared<StorageService>(std::make_shared<test::MemoryBox>(),
                                                  std::make_shared<test::MemoryBox>());
  DeviceIdentityService devices(storage, anna.api, m_clock);
  // The entries have an id and a key, so it is their number and not their shape that empties the
  // result. Entries without an id would be skipped anyway and prove nothing.
  m_server->injectFault("GET", "/api/v1/users/" + anna.id + "/devices",
                        listOf(DeviceIdentityService::kMaxListedDevices + 1,
                               R"({"device_id":"d","identity_key":"aWs="})"));
  // listDevices returns a bare list with no room for an error, so the refusal shows only as an
  // empty one. The service is new and the refresh forced, so no cached list can step in.
  EXPECT_TRUE(runTask(devices.listDevices(anna.id, true)).empty());
}

}  // namespace

TEST_F(ChatServiceTest, AnIdFromTheServerStaysOnePathSegment) {
  const Client anna = signIn("anna@example.org", "Anna");
  // Drops the requests made while signing in, so that the count of zero at the end speaks for
  // getChat alone.
  m_server->clearRequestLog();
  // An id that would climb to another endpoint if it were pasted into the path as it is.
  auto result = runTask(anna.chats->getChat("../users/me"));
  ASSERT_FALSE(result.isOk());
  // This code comes from the chat endpoint, which looked up the whole string as one id and found
  // no such chat.
  expectRefused(result.error(), 404, "CHAT_NOT_FOUND");
  // The log shows the id with plain slashes, so this line alone does not tell an escaped id from a
  // pasted one; the error code above and the count below do.
  EXPECT_EQ(m_server->requests().back().path, "/api/v1/chats/../users/me");
  EXPECT_EQ(m_server->countRequests("GET", "/api/v1/users/me"), 0);
}
