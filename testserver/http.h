#pragma once
// The test server's own request, response and routing types. Routes match the decoded path
// segment by segment, so an id that contains an encoded "/" stays one segment.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace varnel::testserver {

struct Request {
  QString method;                     // upper case: "GET", "POST", ...
  std::string path;                   // decoded, without the query
  std::vector<std::string> segments;  // decoded path segments
  std::map<std::string, std::string> params;  // filled from the route pattern
  QString rawQuery;                   // as sent (percent-encoded)
  QUrlQuery query;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;

  // Case-insensitive header lookup; empty when absent.
  QByteArray header(const QByteArray& name) const;
  // A route parameter ("{id}" in the pattern); HttpError 500 when the route has none.
  const std::string& param(const std::string& name) const;
  // A decoded query parameter.
  std::optional<std::string> queryValue(const QString& name) const;
  // The body as a JSON object; HttpError 400 otherwise.
  OrderedJson jsonObject() const;
  // The token of an "Authorization: Bearer ..." header.
  std::optional<std::string> bearerToken() const;
};

struct Response {
  enum class Kind {
    normal,
    stall,  // never answer; the connection stays open until the client or server gives up
    drop,   // close the connection without an answer
  };

  int status = 200;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;
  Kind kind = Kind::normal;

  static Response json(int status, const OrderedJson& value);
  // The error shape the client reads: {"message": ..., "code": ...}.
  static Response error(int status, const std::string& message, const std::string& code);
  static Response raw(int status, QByteArray contentType, QByteArray body);
  static Response empty(int status = 204);
  static Response stall();
  static Response drop();

  Response& withHeader(QByteArray name, QByteArray value);
};

// Thrown by handlers (and State) to answer with an error response.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message, std::string code)
      : std::runtime_error(message), m_status(status), m_code(std::move(code)) {}
  int status() const { return m_status; }
  const std::string& code() const { return m_code; }
  Response toResponse() const { return Response::error(m_status, what(), m_code); }

 private:
  int m_status;
  std::string m_code;
};

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  // pattern: "/api/v1/users/{id}/devices"; "{name}" matches one non-empty segment. A later
  // route with the same method and pattern replaces the earlier one.
  void add(const QString& method, const std::string& pattern, Handler handler);

  // Runs the matching handler (filling request.params); 404 when no pattern matches, 405 when
  // only another method does. HttpError from the handler becomes its error response.
  Response dispatch(Request& request) const;

 private:
  struct Route {
    QString method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> m_routes;
};

std::vector<std::string> splitDecodedPath(const QByteArray& encodedPath);

struct MultipartPart {
  std::string name;
  std::optional<std::string> fileName;
  QByteArray contentType;
  QByteArray data;
};
// Parses a multipart/form-data body; HttpError 400 when it is not one.
std::vector<MultipartPart> parseMultipart(const Request& request);

}  // namespace varnel::testserver
