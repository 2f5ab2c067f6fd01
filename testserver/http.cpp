/*
 * Reads requests, builds answers and picks the handler for a request. Router::dispatch compares
 * the request's segments with each route's in order of registration and fills in the params before
 * it calls the handler. Handlers read headers, query, token and body through Request, then return
 * a Response or throw HttpError, which dispatch turns into an error answer. parseMultipart reports
 * bad input by the same exception, so it relies on being called inside a handler.
 */
#include "testserver/http.h"

#include <QUrl>

namespace varnel::testserver {

// The first header of that name wins. An absent header and one with an empty value both give an
// empty result.
QByteArray Request::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

const std::string& Request::param(const std::string& name) const {
  auto it = params.find(name);
  // A missing name means that handler and route pattern disagree, which is the server's mistake
  // and not the client's, hence 500.
  if (it == params.end()) throw HttpError(500, "Route has no parameter " + name, "INTERNAL");
  return it->second;
}

std::optional<std::string> Request::queryValue(const QString& name) const {
  // Keeps "?a=" (an empty text) apart from a query without "a" (nullopt).
  if (!query.hasQueryItem(name)) return std::nullopt;
  return query.queryItemValue(name, QUrl::FullyDecoded).toStdString();
}

OrderedJson Request::jsonObject() const {
  auto parsed = tryParseJson(std::string_view(body.constData(), static_cast<size_t>(body.size())));
  if (!parsed || !parsed->is_object()) {
    throw HttpError(400, "Request body must be a JSON object", "BAD_REQUEST");
  }
  return *parsed;
}

std::optional<std::string> Request::bearerToken() const {
  const QByteArray value = header("Authorization");
  if (!value.startsWith("Bearer ")) return std::nullopt;
  // 7 is the length of "Bearer " with its space. The scheme is matched case-sensitively, and a
  // header with only spaces after it counts as no token.
  const QByteArray token = value.mid(7).trimmed();
  if (token.isEmpty()) return std::nullopt;
  return token.toStdString();
}

Response Response::json(int status, const OrderedJson& value) {
  return raw(status, "application/json", QByteArray::fromStdString(compactJson(value)));
}

Response Response::error(int status, const std::string& message, const std::string& code) {
  OrderedJson body = OrderedJson::object();
  body["message"] = message;
  body["code"] = code;
  return json(status, body);
}

Response Response::raw(int status, QByteArray contentType, QByteArray body) {
  Response r;
  r.status = status;
  // An empty content type leaves the header out altogether.
  if (!contentType.isEmpty()) r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// Like drop(), this only sets the kind; acting on it is left to the code that sends the response.
Response Response::stall() {
  Response r;
  r.kind = Kind::stall;
  return r;
}

Response Response::drop() {
  Response r;
  r.kind = Kind::drop;
  return r;
}

// Appends without looking for an existing header, so using a name twice yields two entries.
Response& Response::withHeader(QByteArray name, QByteArray value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Splits before decoding, so an escaped slash stays inside its segment: "/a%2Fb//c/" gives "a/b"
// and "c". Empty segments are dropped, which makes doubled and trailing slashes meaningless.
std::vector<std::string> splitDecodedPath(const QByteArray& encodedPath) {
  std::vector<std::string> out;
  for (const QByteArray& seg : encodedPath.split('/')) {
    if (seg.isEmpty()) continue;
    out.push_back(QByteArray::fromPercentEncoding(seg).toStdString());
  }
  return out;
}

void Router::add(const QString& method, const std::string& pattern, Handler handler) {
  Route route{method.toUpper(), splitDecodedPath(QByteArray::fromStdString(pattern)),
              std::move(handler)};
  // Adding the same method and pattern again replaces the handler and keeps the route's place in
  // the matching order. Parameter names are part of the comparison, so "/x/{id}" and "/x/{key}"
  // are two routes, of which the earlier one wins.
  for (auto& existing : m_routes) {
    if (existing.method == route.method && existing.segments == route.segments) {
      existing = std::move(route);
      return;
    }
  }
  m_routes.push_back(std::move(route));
}

Response Router::dispatch(Request& request) const {
  bool otherMethod = false;
  for (const auto& route : m_routes) {
    if (route.segments.size() != request.segments.size()) continue;
    std::map<std::string, std::string> params;
    bool match = true;
    for (size_t i = 0; i < route.segments.size() && match; ++i) {
      const std::string& want = route.segments[i];
      // The size check makes a bare "{}" a literal segment, as it has no name to store the value
      // under.
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        params[want.substr(1, want.size() - 2)] = request.segments[i];
      } else {
        match = want == request.segments[i];
      }
    }
    if (!match) continue;
    if (route.method != request.method) {
      // Only remembered, because a later route may have the same path with the right method. The
      // 405 is given once no route has matched fully.
      otherMethod = true;
      continue;
    }
    request.params = std::move(params);
    try {
      // An HttpError carries its own status and code to the client. Any other std::exception
      // becomes a plain 500 that does not reveal its text.
      return route.handler(request);
    } catch (const HttpError& e) {
      return e.toResponse();
    } catch (const std::exception&) {
      return Response::error(500, "Internal server error", "INTERNAL");
    }
  }
  if (otherMethod) return Response::error(405, "Method not allowed", "METHOD_NOT_ALLOWED");
  return Response::error(404, "Not found", "NOT_FOUND");
}

namespace {

// The value of a parameter in a header such as Content-Disposition or Content-Type, quoted or
// not; a quoted value keeps everything up to the closing quote.
std::optional<std::string> headerParam(const QByteArray& header, const QByteArray& name) {
  qsizetype pos = 0;
  while ((pos = header.indexOf(';', pos)) >= 0) {
    ++pos;
    while (pos < header.size() && header[pos] == ' ') ++pos;
    // The name must follow the semicolon and its spaces directly and be followed by "=", so
    // looking for "name" does not hit "filename=". On a mismatch the search goes on from here to
    // the next semicolon.
    if (!header.mid(pos, name.size() + 1).toLower().startsWith(name.toLower() + "=")) continue;
    pos += name.size() + 1;
    if (pos < header.size() && header[pos] == '"') {
      const qsizetype end = header.indexOf('"', pos + 1);
      // A quote that is never closed makes the parameter count as missing.
      if (end < 0) return std::nullopt;
      return header.mid(pos + 1, end - pos - 1).toStdString();
    }
    qsizetype end = header.indexOf(';', pos);
    if (end < 0) end = header.size();
    return header.mid(pos, end - pos).trimmed().toStdString();
  }
  return std::nullopt;
}

// Browsers escape quote and line breaks in form-data names this way.
std::string unescapeFormName(std::string s) {
  const std::pair<const char*, char> table[] = {{"%22", '"'}, {"%0D", '\r'}, {"%0A", '\n'}};
  for (const auto& [from, to] : table) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
      // Each escape is three characters long and shrinks to one: a%22b becomes a"b. Stepping past
      // the new character keeps it from being scanned again, and other percent sequences stay as
      // they are.
      s.replace(pos, 3, 1, to);
      ++pos;
    }
  }
  return s;
}

}  // namespace

// Walks the body from delimiter to delimiter and copies each part's data unchanged. A body that
// ends without the closing delimiter is refused as a whole, so callers never get a partial list.
std::vector<MultipartPart> parseMultipart(const Request& request) {
  const QByteArray contentType = request.header("Content-Type");
  if (!contentType.toLower().startsWith("multipart/form-data")) {
    throw HttpError(400, "Expected multipart/form-data", "BAD_REQUEST");
  }
  const auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty()) throw HttpError(400, "Multipart boundary missing", "BAD_REQUEST");
  const QByteArray delimiter = "--" + QByteArray::fromStdString(*boundary);
  const QByteArray& body = request.body;
  std::vector<MultipartPart> parts;
  // Anything before the first delimiter is skipped.
  qsizetype pos = body.indexOf(delimiter);
  if (pos < 0) throw HttpError(400, "Malformed multipart body", "BAD_REQUEST");
  for (;;) {
    // At the top of each round pos is at the start of a delimiter. With boundary "x" and the body
    // "--x\r\nH: v\r\n\r\nab\r\n--x--", pos goes from 0 to 3 and then 5, the headers end at 9, and
    // the data runs from 13 up to 15. pos then becomes 17, the next "--x", and 20 holds the
    // closing "--".
    pos += delimiter.size();
    if (body.mid(pos, 2) == "--") break;  // closing delimiter
    if (body.mid(pos, 2) != "\r\n") throw HttpError(400, "Malformed multipart body", "BAD_REQUEST");
    pos += 2;
    const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
    if (headerEnd < 0) throw HttpError(400, "Malformed multipart body", "BAD_REQUEST");
    MultipartPart part;
    // Splitting at the line feed leaves a carriage return on the line, which trimmed() removes.
    // Lines without a colon are ignored.
    for (const QByteArray& line : body.mid(pos, headerEnd - pos).split('\n')) {
      const QByteArray l = line.trimmed();
      const qsizetype colon = l.indexOf(':');
      if (colon < 0) continue;
      const QByteArray key = l.left(colon).trimmed().toLower();
      const QByteArray value = l.mid(colon + 1).trimmed();
      if (key == "content-disposition") {
        part.name = unescapeFormName(headerParam(value, "name").value_or(""));
        if (auto f = headerParam(value, "filename")) part.fileName = unescapeFormName(*f);
      } else if (key == "content-type") {
        part.contentType = value;
      }
    }
    const qsizetype dataStart = headerEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for along with
    // it and kept out of the data.
    const qsizetype next = body.indexOf("\r\n" + delimiter, dataStart);
    if (next < 0) throw HttpError(400, "Malformed multipart body", "BAD_REQUEST");
    part.data = body.mid(dataStart, next - dataStart);
    parts.push_back(std::move(part));
    // Skips only that line break, so that the next round starts on the delimiter's dashes.
    pos = next + 2;
  }
  return parts;
}

}  // namespace varnel::testserver
