/*
 * Checks how one JSON entry becomes a RemoteDevice. Each text passes through j() into tryFromJson,
 * which has three outcomes here: a device, none when the entry carries no usable id, or a
 * TypeError when a value has the wrong JSON type. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "core/iso_time.h"
#include "models/remote_device.h"

using namespace varnel;

namespace {
OrderedJson j(const char* text) { return OrderedJson::parse(text); }
}  // namespace

TEST(RemoteDevice, ReadsAFullEntry) {
  auto d = RemoteDevice::tryFromJson(j(R"({"device_id": "d1", "display_name": "Laptop",
      "platform": "linux", "last_seen_at": "2024-05-01T12:00:00.123Z",
      "created_at": "2024-01-01T00:00:00Z"})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->deviceId, "d1");
  EXPECT_EQ(d->displayName, "Laptop");
  EXPECT_EQ(d->platform, "linux");
  EXPECT_EQ(d->lastSeenAt, *parseIso8601("2024-05-01T12:00:00.123Z"));
  EXPECT_EQ(d->createdAt, *parseIso8601("2024-01-01T00:00:00Z"));
}

TEST(RemoteDevice, EntriesWithoutADeviceIdGiveNone) {
  for (const char* text : {R"({"display_name": "x"})", R"({"device_id": null})",
                           R"({"device_id": ""})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(RemoteDevice::tryFromJson(j(text)));
  }
}

// Text that is not a timestamp falls back to 0 just as an absent value does, whereas a number in
// the same field throws, as 1700000000 does in WrongJsonTypesFail.
TEST(RemoteDevice, MissingOrUnparsableLastSeenIsTheEpoch) {
  for (const char* text : {R"({"device_id": "d"})", R"({"device_id": "d", "last_seen_at": null})",
                           R"({"device_id": "d", "last_seen_at": "yesterday"})",
                           R"({"device_id": "d", "last_seen_at": ""})"}) {
    SCOPED_TRACE(text);
    auto d = RemoteDevice::tryFromJson(j(text));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->lastSeenAt, 0);
    EXPECT_EQ(d->createdAt, 0);
    EXPECT_EQ(d->displayName, "");
    EXPECT_EQ(d->platform, "");
  }
}

// The last case is valid JSON but not an object, and it must throw rather than give none.
TEST(RemoteDevice, WrongJsonTypesFail) {
  for (const char* text : {R"({"device_id": 12})", R"({"device_id": "d", "display_name": 1})",
                           R"({"device_id": "d", "platform": []})",
                           R"({"device_id": "d", "last_seen_at": 1700000000})",
                           R"({"device_id": "d", "created_at": {}})", R"("d1")"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(RemoteDevice::tryFromJson(j(text)), TypeError);
  }
}
