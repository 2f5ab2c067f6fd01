/*
 * Registers the HTTP handlers through which a signed-in user reads and edits their own profile,
 * searches users, uploads and fetches avatars, and publishes an ML-DSA-65 public key. Each handler
 * calls authenticate on the shared State before anything else, and the editing ones then write
 * through the User reference it returns. Bad input leaves a handler as an HttpError carrying a
 * status, a message and a code. An avatar upload stores the image in State and puts a URL in the
 * profile that the avatar GET route here resolves.
 */
#include <algorithm>
#include <cctype>

#include "core/encoding.h"
#include "pqc/mldsa65.h"
#include "testserver/routes.h"

namespace varnel::testserver {

namespace {

// Applies to the whole request body, multipart framing included, so the largest image that fits is
// slightly under 8388608 bytes.
constexpr qsizetype kMaxAvatarUpload = 8 * 1024 * 1024;
constexpr size_t kMlDsa65PublicKeyBytes = pqc::mldsa65::kPublicKeySize;

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a signed char yields for UTF-8 bytes.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The needle must already be lower case, since only the field is folded here. An unset field never
// matches, even with an empty needle.
bool contains(const std::optional<std::string>& field, const std::string& needle) {
  return field && lower(*field).find(needle) != std::string::npos;
}

// The image type by its magic bytes; the client always uploads application/octet-stream.
QByteArray sniffImageType(const QByteArray& data) {
  if (data.startsWith("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.startsWith("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.startsWith("GIF87a") || data.startsWith("GIF89a")) return "image/gif";
  // RIFF is a general container, so the format tag at offset 8, after the four-byte chunk size,
  // has to be checked too. The size test comes first to guarantee those 12 bytes exist.
  if (data.size() >= 12 && data.startsWith("RIFF") && data.mid(8, 4) == "WEBP") return "image/webp";
  return {};
}

}  // namespace

// The handlers capture state by reference, so it must outlive the router's use of them.
void registerUserRoutes(Router& router, State& state) {
  router.add("GET", "/api/v1/users/me", [&state](const Request& req) {
    return Response::json(200, State::profileJson(state.authenticate(req)));
  });

  router.add("PUT", "/api/v1/users/me", [&state](const Request& req) {
    User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    // A key missing from the body leaves its field unchanged, which makes this PUT a partial
    // update.
    if (body.contains("display_name")) user.displayName = optionalText(body, "display_name");
    if (body.contains("phone")) user.phone = optionalText(body, "phone");
    if (body.contains("username")) {
      auto username = optionalText(body, "username");
      // An empty name counts as no name, so it skips the uniqueness check and clears the field.
      if (username && username->empty()) username.reset();
      if (username) {
        const User* holder = state.findUserByUsername(*username);
        // Comparing ids lets a user send their current username again without getting a 409.
        if (holder && holder->id != user.id) {
          throw HttpError(409, "Username already taken", "USERNAME_TAKEN");
        }
      }
      user.username = username;
    }
    if (body.contains("profile_data")) {
      const OrderedJson& data = body["profile_data"];
      if (data.is_null()) {
        user.profileData.reset();
      } else if (data.is_object()) {
        user.profileData = data;
      } else if (data.is_string()) {
        // The object may also arrive as JSON text, so the string "{\"a\":1}" is stored as the
        // object itself, while "[1]" parses but is refused with 400.
        auto parsed = tryParseJson(data.get<std::string>());
        if (!parsed || !parsed->is_object()) {
          throw HttpError(400, "\"profile_data\" must hold a JSON object", "BAD_REQUEST");
        }
        user.profileData = *parsed;
      } else {
        throw HttpError(400, "\"profile_data\" must hold a JSON object", "BAD_REQUEST");
      }
    }
    user.updatedAt = state.nowIso();
    return Response::json(200, State::profileJson(user));
  });

  router.add("GET", "/api/v1/users", [&state](const Request& req) {
    state.authenticate(req);
    const std::string needle = lower(req.queryValue("query").value_or(""));
    OrderedJson list = OrderedJson::array();
    for (const User* u : state.users()) {
      // An empty query lists everyone. It needs its own test because contains would drop users
      // whose three fields are all unset.
      if (needle.empty() || contains(u->email, needle) || contains(u->username, needle) ||
          contains(u->displayName, needle)) {
        list.push_back(State::profileJson(*u));
      }
    }
    return Response::json(200, list);
  });

  router.add("POST", "/api/v1/users/me/avatar", [&state](const Request& req) {
    User& user = state.authenticate(req);
    if (req.body.size() > kMaxAvatarUpload) {
      throw HttpError(413, "Avatar too large", "PAYLOAD_TOO_LARGE");
    }
    const auto parts = parseMultipart(req);
    // The part must carry a file name as well as the right name; this is also what makes
    // dereferencing fileName below valid.
    auto part = std::find_if(parts.begin(), parts.end(),
                             [](const MultipartPart& p) { return p.name == "avatar" && p.fileName; });
    if (part == parts.end()) throw HttpError(400, "Missing file part \"avatar\"", "BAD_REQUEST");
    const QByteArray type = sniffImageType(part->data);
    if (type.isEmpty()) throw HttpError(415, "Unsupported image type", "UNSUPPORTED_MEDIA_TYPE");
    const std::string id = state.storeAvatar(Avatar{user.id, type, part->data, *part->fileName});
    // This path has to match the avatar GET route below, which looks the id up again.
    user.avatarUrl = "/api/v1/avatars/" + id;
    user.updatedAt = state.nowIso();
    OrderedJson answer = OrderedJson::object();
    answer["avatar_url"] = *user.avatarUrl;
    return Response::json(200, answer);
  });

  router.add("GET", "/api/v1/avatars/{id}", [&state](const Request& req) {
    state.authenticate(req);
    const Avatar* avatar = state.findAvatar(req.param("id"));
    if (!avatar) throw HttpError(404, "Avatar not found", "NOT_FOUND");
    // The content type is the one sniffed at upload, not one declared by the client.
    return Response::raw(200, avatar->contentType, avatar->bytes);
  });

  router.add("PUT", "/api/v1/users/me/pq-key", [&state](const Request& req) {
    User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    const std::string key = requireText(body, "pq_public_key");
    const auto raw = tryBase64Decode(key);
    // The length is compared after decoding: 1952 raw bytes correspond to 2604 base64 characters.
    if (!raw || raw->size() != kMlDsa65PublicKeyBytes) {
      throw HttpError(400, "\"pq_public_key\" must be the base64 of an ML-DSA-65 public key",
                      "INVALID_PQ_KEY");
    }
    // The profile keeps the base64 text as sent, not the decoded bytes, and the answer echoes the
    // same text.
    user.pqPublicKey = key;
    user.updatedAt = state.nowIso();
    OrderedJson answer = OrderedJson::object();
    answer["user_id"] = user.id;
    answer["pq_public_key"] = key;
    return Response::json(200, answer);
  });
}

}  // namespace varnel::testserver
