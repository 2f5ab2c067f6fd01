#pragma once
// The one REST client of the app: base URL, HTTP client and the session's tokens. It enforces
// the transport policy (HTTPS, the configured origin only, no redirects), attaches the bearer
// token, refreshes an expired access token once per request and replays it, and maps every
// outcome to an ApiResult. No request operation throws. A request other than GET reaches the
// server at most once per pass: when the connection drops before the answer it fails with
// status 0 instead of being sent again by the transport; the replay after a refresh is the only
// repetition. Errors never carry a token the call sent or the store holds, in values or keys.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "core/encoding.h"
#include "core/json.h"
#include "server/api_result.h"
#include "server/token_store.h"

namespace varnel {

struct ApiServiceOptions {
  // When set, exactly these certificates are trusted as roots for the server (a private CA);
  // peer verification stays on either way.
  std::optional<QList<QSslCertificate>> trustAnchors;
  // A request that makes no progress (connect, TLS, upload or download) for this long fails with
  // status 0, so a stalled server cannot hold a caller's queue forever.
  int inactivityTimeoutMs = 60000;
  // A request that has not finished after this long fails with status 0 however steadily it
  // trickles, so a server cannot hold a call open forever by sending a byte a minute.
  int requestDeadlineMs = 120000;
  // A JSON answer (success or error body) larger than this fails with status 0; reading stops as
  // soon as it is passed, and a declared length above it is refused before the body is read.
  // Avatars have their own limit, kMaxImageBytes.
  int64_t maxAnswerBytes = kDefaultMaxAnswerBytes;

  static constexpr int64_t kDefaultMaxAnswerBytes = 16 * 1024 * 1024;
};

struct RequestOptions {
  // Login, registration and logout get 401 for their own reasons; those answers must never
  // start a token refresh.
  bool refreshOnUnauthorized = true;
};

// The last answer of a GET that its caller repeats (a poll): status, content type, the server's
// tag and body as they came. The next request sends the tag ("If-None-Match"); a 304 or an answer
// identical to it is not decoded again.
struct AnswerMemo {
  int status = 0;
  QByteArray contentType;
  QByteArray etag;
  QByteArray body;
  // Whether the latest answer was the same as the one before it.
  bool unchanged = false;
};

// Query parameters in the order they are sent; keys and values are percent-encoded.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The pure decoding step of a REST answer, apart from the network so it can be fuzzed. None of
// these throw.
namespace rest {
// A JSON answer by status, content type and body: a 2xx gives its JSON value (none for an empty
// body) with the status; any other status the error with the body's "message" (or "HTTP <status>")
// and the body as details. Malformed text or JSON gives failurePrefix + the reason, status 0.
ApiResult<std::optional<OrderedJson>> decodeAnswer(int status, std::string_view contentType,
                                                   std::string_view body,
                                                   std::string_view failurePrefix);
// An error body as an object ({} for an empty one, {"message": text} for one that is no JSON
// object); FormatError when the bytes do not decode as text.
OrderedJson decodeErrorDetails(std::string_view contentType, std::string_view body);
// The typed results of get/post/put/del, getList and uploadFile.
ApiResult<OrderedJson> asObject(const ApiResult<std::optional<OrderedJson>>& raw);
ApiResult<OrderedJson> asList(const ApiResult<std::optional<OrderedJson>>& raw);
ApiResult<OrderedJson> asUploadAnswer(const ApiResult<std::optional<OrderedJson>>& raw);
}  // namespace rest

// Percent-encodes an outside value (an id, a name) for use as one URL path segment. Every request
// refuses a path with a segment that is, or decodes to, "." or ".." (status 0, "Network error: "
// and the reason), so an id cannot steer a request to another path.
std::string encodePathSegment(std::string_view value);

class ApiService {
 public:
  static constexpr const char* kDefaultBaseUrl = "https://127.0.0.1:8443";
  static constexpr int64_t kMaxImageBytes = 5'242'880;

  // ArgumentError when the built-in default URL is refused by the transport policy.
  explicit ApiService(std::shared_ptr<TokenStore> tokenStore, ApiServiceOptions options = {});
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  std::string baseUrl() const;
  // A non-empty url must pass TransportPolicy::require (ArgumentError, nothing changes); an
  // empty one is stored and makes every later request fail. Clears the tokens.
  void updateBaseUrl(const std::string& url);
  TokenStore& tokenStore() const;
  // For the logout: from now until releaseRefreshes no token refresh starts, and the returned
  // task completes once a refresh already on its way has stored its pair.
  Task<void> holdRefreshes();
  void releaseRefreshes();
  // Runs when the server refused the refresh token for good (the tokens are cleared by then):
  // the session is over, whichever request found out.
  void setOnSessionRefused(std::function<void()> hook);
  // Called with the number of requests on their way to the server each time it changes: how
  // many round trips a piece of work takes shows as the number of times it rises from 0.
  void setInFlightObserver(std::function<void(int inFlight)> observer);
  // Server log socket (profile): the TLS settings of this client's requests (its trust anchors,
  // peer verification on), for a connection to the same server outside the REST calls.
  QSslConfiguration sslConfiguration() const;

  // ApiResult of a JSON object: no body (or an empty JSON text) gives an empty object with 200.
  Task<ApiResult<OrderedJson>> get(std::string path, QueryParams queryParams = {},
                                   RequestOptions options = {});
  Task<ApiResult<OrderedJson>> post(std::string path, OrderedJson body,
                                    RequestOptions options = {});
  Task<ApiResult<OrderedJson>> put(std::string path, OrderedJson body,
                                   RequestOptions options = {});
  // DELETE ("delete" is a keyword).
  Task<ApiResult<OrderedJson>> del(std::string path, RequestOptions options = {});
  // ApiResult of a JSON array.
  Task<ApiResult<OrderedJson>> getList(std::string path, QueryParams queryParams = {});
  // getList for a poll: an answer byte for byte the one `memo` holds gives ApiOk without a value
  // and sets memo->unchanged; any other success gives the decoded array and is kept in memo. An
  // error leaves what memo holds.
  Task<ApiResult<std::optional<OrderedJson>>> getListUnlessSame(std::string path,
                                                                QueryParams queryParams,
                                                                std::shared_ptr<AnswerMemo> memo);
  // An avatar under "/api/v1/avatars/": status 200, an image content type, at most
  // kMaxImageBytes.
  Task<ApiResult<Bytes>> getImageBytes(std::string path);
  // The avatar upload: multipart POST of the file in the part "avatar".
  Task<ApiResult<OrderedJson>> uploadFile(std::string filePath);

  class Impl;

 private:
  std::shared_ptr<Impl> m_impl;
};

}  // namespace varnel
