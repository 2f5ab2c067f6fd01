// Feeds arbitrary server answers through the REST client's decoding, exactly as a request sees
// them after the network: status, content type and body to a typed result or an error, and the
// typed results on into the records the services read (profiles, chats, messages, devices).
// Input: two bytes of status (big-endian, mapped onto 100..599), one byte n, n bytes of content
// type, the rest is the body. Decoding must never throw; the records may refuse a value only
// with their reading errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/errors.h"
#include "models/message.h"
#include "server/api_service.h"
#include "models/chat_data.h"
#include "models/remote_device.h"
#include "models/user_profile.h"

namespace {

template <typename F>
void readRecord(F&& read) {
  try {
    read();
  } catch (const varnel::TypeError&) {
  } catch (const varnel::FormatError&) {
    // A record of the wrong shape is refused; anything else escaping is a finding.
  }
}

void readRecords(const varnel::OrderedJson& value) {
  using namespace varnel;
  readRecord([&] { (void)UserProfile::fromJson(value); });
  readRecord([&] { (void)ChatData::fromJson(value); });
  readRecord([&] { (void)ChatMemberProfile::fromJson(value); });
  readRecord([&] { (void)Message::fromJson(value); });
  readRecord([&] { (void)RemoteDevice::tryFromJson(value); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnel;
  if (size < 3) return 0;
  const int status = 100 + ((data[0] << 8) | data[1]) % 500;
  const size_t typeLength = std::min<size_t>(data[2], size - 3);
  const std::string_view contentType(reinterpret_cast<const char*>(data + 3), typeLength);
  const std::string_view body(reinterpret_cast<const char*>(data + 3 + typeLength),
                              size - 3 - typeLength);

  const auto raw = rest::decodeAnswer(status, contentType, body, "Network error: ");
  if (const auto* e = raw.error()) {
    // A decoding failure is status 0 without details; a server error keeps its status.
    if (e->statusCode == 0 && e->details) std::abort();
    if (e->statusCode != 0 && (e->statusCode != status || !e->details)) std::abort();
  } else if (raw.statusCode() != status || status < 200 || status > 299) {
    std::abort();
  }
  try {
    (void)rest::decodeErrorDetails(contentType, body);
  } catch (const FormatError&) {
  }

  const auto object = rest::asObject(raw);
  if (object.isOk()) {
    if (!object.ok()->data.is_object()) std::abort();
    readRecords(object.ok()->data);
  }
  const auto list = rest::asList(raw);
  if (list.isOk()) {
    if (!list.ok()->data.is_array()) std::abort();
    for (const auto& element : list.ok()->data) readRecords(element);
  }
  const auto upload = rest::asUploadAnswer(raw);
  if (upload.isOk() && (!upload.ok()->data.is_object() || upload.statusCode() != 200)) {
    std::abort();
  }
  return 0;
}
