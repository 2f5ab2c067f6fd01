// The list of client downloads that the update check reads. It is public (the update check
// sends no token), and tests can turn it into a redirect or pad it past the client's limit.
#include <QByteArray>

#include "testserver/routes.h"

namespace varnel::testserver {

OrderedJson ClientDownloadStore::defaultList() {
  auto entry = [](const char* platform, const char* arch, const char* url) {
    OrderedJson e = OrderedJson::object();
    e["platform"] = platform;
    e["arch"] = arch;
    e["version"] = "0.1.0";
    e["url"] = url;
    return e;
  };
  OrderedJson list = OrderedJson::array();
  list.push_back(entry("darwin", "arm64", "/downloads/varnel-0.1.0-darwin-arm64.zip"));
  list.push_back(entry("darwin", "amd64", "/downloads/varnel-0.1.0-darwin-amd64.zip"));
  list.push_back(entry("linux", "amd64", "/downloads/varnel-0.1.0-linux-amd64.tar.gz"));
  return list;
}

void registerClientDownloadRoutes(Router& router, State& state) {
  router.add("GET", "/api/v1/client/download", [&state](const Request&) {
    const ClientDownloadStore& store = state.clientDownloads;
    if (store.redirect) {
      return Response::empty(302).withHeader("Location", "/api/v1/client/download-moved");
    }
    QByteArray body = QByteArray::fromStdString(store.list().dump());
    if (store.paddedBytes > static_cast<size_t>(body.size())) {
      body.append(QByteArray(static_cast<qsizetype>(store.paddedBytes) - body.size(), ' '));
    }
    return Response::raw(200, "application/json", body);
  });
  // Where the redirect points: a client that followed it would get a list.
  router.add("GET", "/api/v1/client/download-moved", [&state](const Request&) {
    return Response::json(200, state.clientDownloads.list());
  });
}

}  // namespace varnel::testserver
