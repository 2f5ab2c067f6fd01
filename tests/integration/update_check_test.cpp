// The manual update check against the test server's client download list: version tables, a
// list without this platform, a download on another origin, answers the check must refuse
// (a redirect, an oversized list, bad text), and a server URL the transport policy refuses.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/log_service.h"
#include "integration/support/server_fixture.h"
#include "server/update_service.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::runTask;

namespace {

// Used both to find the check's requests in the server's log and to inject faults, so it must
// equal the path that UpdateService asks for.
constexpr const char* kListPath = "/api/v1/client/download";

// This build's entry and entries that differ from it in one part only.
const char* platform() { return UpdateService::platform(); }
const char* architecture() { return UpdateService::architecture(); }
// Gives "linux" on darwin and "darwin" everywhere else, so the result differs from this build's
// platform on each system.
const char* otherPlatform() { return std::string(platform()) == "darwin" ? "linux" : "darwin"; }
const char* otherArchitecture() {
  return std::string(architecture()) == "arm64" ? "amd64" : "arm64";
}

// The version is JSON rather than a string, so it goes into the entry as given. The default url is
// a path on the server itself.
OrderedJson entry(const std::string& platform, const std::string& arch,
                  const OrderedJson& version, const std::string& url = "/downloads/v.zip") {
  OrderedJson e = OrderedJson::object();
  e["platform"] = platform;
  e["arch"] = arch;
  e["version"] = version;
  e["url"] = url;
  return e;
}

// The services built here read m_base, m_version and m_build through callbacks when a check runs.
// A test changes these fields or the server's list first and then calls check().
class UpdateCheckTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_base = m_server->baseUrl();
    // The log service is one instance for the whole process, so entries of earlier tests would
    // otherwise satisfy warned().
    LogService::instance().clear();
  }

  std::unique_ptr<UpdateService> service() {
    UpdateServiceOptions options;
    // The server's certificate comes from the test CA, which this service has to trust for its
    // HTTPS requests to succeed.
    options.trustAnchors = QList<QSslCertificate>{varnel::test::testCertificates().ca};
    return std::make_unique<UpdateService>(
        [this] { return m_base; },
        [this] {
          varnel::PackageInfo info;
          info.version = m_version;
          info.buildNumber = m_build;
          return Task<varnel::PackageInfo>::fromValue(info);
        },
        std::move(options));
  }

  // Each call builds a new service, so nothing carries over between checks. The temporary lives
  // until runTask() returns, which keeps it alive while the task runs.
  UpdateCheckResult check() { return runTask(service()->checkManually()); }

  // The first two entries are decoys that match only the architecture or only the platform. A
  // check that compared just one of them would report 99.0.0, and one that took the last match
  // would report 98.0.0.
  void offer(const OrderedJson& version, const std::string& url = "/downloads/v.zip") {
    OrderedJson list = OrderedJson::array();
    list.push_back(entry(otherPlatform(), architecture(), "99.0.0"));
    list.push_back(entry(platform(), otherArchitecture(), "99.0.0"));
    list.push_back(entry(platform(), architecture(), version, url));
    list.push_back(entry(platform(), architecture(), "98.0.0"));  // only the first one counts
    m_server->state().clientDownloads.setList(list);
  }

  // Compares level and full text, so the same message logged at another level doesn't count.
  static bool warned(const std::string& message) {
    for (const LogEntry& e : LogService::instance().logs()) {
      if (e.level == LogLevel::warning && e.message == message) return true;
    }
    return false;
  }

  std::string m_base;
  // Together with the build number this makes the installed version "1.4.2+57", against which the
  // offers in the tests are measured.
  std::string m_version = "1.4.2";
  std::string m_build = "57";
};

TEST_F(UpdateCheckTest, NewerEqualAndOlderVersions) {
  struct Case {
    const char* offered;
    UpdateCheckStatus status;
  } cases[] = {
      {"1.4.2+58", UpdateCheckStatus::available}, {"1.4.2+57", UpdateCheckStatus::upToDate},
      {"1.4.2+56", UpdateCheckStatus::upToDate},  {"1.4.3", UpdateCheckStatus::available},
      {"1.4", UpdateCheckStatus::upToDate},       {"1.4.2.1", UpdateCheckStatus::available},
      {"1.4.1", UpdateCheckStatus::upToDate},     {"v1.5-beta", UpdateCheckStatus::available},
      {"2.0.0", UpdateCheckStatus::available},    {"0.9.9+999", UpdateCheckStatus::upToDate},
  };
  for (const Case& c : cases) {
    offer(c.offered);
    const UpdateCheckResult r = check();
    // Compared as text so that a failure prints the status names.
    EXPECT_EQ(toString(r.status), toString(c.status)) << c.offered;
    EXPECT_EQ(r.installedVersion, "1.4.2+57");
    // The offered text comes back unchanged, even when it isn't newer.
    EXPECT_EQ(r.version, std::optional<std::string>(c.offered));
    EXPECT_FALSE(r.info);
    if (c.status == UpdateCheckStatus::available) {
      // A path in the list is joined to the server's base URL, and only an available update
      // carries a download URL.
      EXPECT_EQ(r.downloadUrl, std::optional<std::string>(m_base + "/downloads/v.zip"));
    } else {
      EXPECT_FALSE(r.downloadUrl) << c.offered;
    }
  }

  // Without a build number the installed version is the version alone.
  m_build = "";
  // With no installed build number, even build 1 of the same version counts as newer.
  offer("1.4.2+1");
  const UpdateCheckResult r = check();
  EXPECT_EQ(r.installedVersion, "1.4.2");
  EXPECT_EQ(r.status, UpdateCheckStatus::available);
}

TEST_F(UpdateCheckTest, ListWithoutThisPlatformIsUnavailable) {
  OrderedJson list = OrderedJson::array();
  list.push_back(entry(platform(), otherArchitecture(), "9.9.9"));
  list.push_back(entry(otherPlatform(), architecture(), "9.9.9"));
  // The platform name in capitals doesn't match, so the comparison is case-sensitive.
  list.push_back(entry(QString(platform()).toUpper().toStdString(), architecture(), "9.9.9"));
  m_server->state().clientDownloads.setList(list);
  UpdateCheckResult r = check();
  // A readable list without a matching entry is not a failure: the installed version is still
  // reported, and only the offered one is absent.
  EXPECT_EQ(r.status, UpdateCheckStatus::unavailable);
  EXPECT_EQ(r.installedVersion, "1.4.2+57");
  EXPECT_FALSE(r.version);

  m_server->state().clientDownloads.setList(OrderedJson::array());
  EXPECT_EQ(check().status, UpdateCheckStatus::unavailable);
}

TEST_F(UpdateCheckTest, TheServersOwnListIsRead) {
  // Set very low so that the version in the server's own list is newer and a download URL comes
  // back.
  m_version = "0.0.1";
  m_build = "";
  const UpdateCheckResult r = check();
  EXPECT_EQ(r.status, UpdateCheckStatus::available);
  // The entry of this build's own platform and processor.
  ASSERT_TRUE(r.downloadUrl);
  EXPECT_NE(r.downloadUrl->find(std::string("-") + platform() + "-" + architecture() + "."),
            std::string::npos)
      << *r.downloadUrl;
  // The check sends no token, even while the app's REST client is signed in.
  createAccountAndLogin("update@example.org", "correct horse battery");
  // This second check runs after the login. The log isn't cleared in between, so the loop below
  // covers the requests from before and after it.
  check();
  // Without this flag the loop would also pass if no list request had been logged at all.
  bool sawList = false;
  for (const auto& request : m_server->requests()) {
    if (request.path != kListPath) continue;
    sawList = true;
    EXPECT_FALSE(request.hadAuthorization);
  }
  EXPECT_TRUE(sawList);
}

TEST_F(UpdateCheckTest, ForeignOriginFails) {
  // None of these starts with a slash. Joined to the base as plain text, "@evil.example/x.zip"
  // turns the server's address into user info and makes evil.example the host.
  for (const char* url : {"@evil.example/x.zip", ".evil.example/x.zip", ":8444/x.zip"}) {
    // Cleared in each round so that the warning must come from this URL and not from the one
    // before.
    LogService::instance().clear();
    offer("9.0.0", url);
    const UpdateCheckResult r = check();
    EXPECT_EQ(r.status, UpdateCheckStatus::failed) << url;
    EXPECT_EQ(r.installedVersion, "") << url;
    EXPECT_FALSE(r.downloadUrl);
    EXPECT_TRUE(warned("[Update] Manuelle Suche fehlgeschlagen: Foreign update origin")) << url;
  }
  // The origin matters only for a newer version.
  offer("1.0.0", "@evil.example/x.zip");
  // 1.0.0 is older than the installed 1.4.2, so the same foreign URL does no harm to the result
  // here.
  EXPECT_EQ(check().status, UpdateCheckStatus::upToDate);
}

TEST_F(UpdateCheckTest, RedirectOversizeAndBadListsFail) {
  offer("9.0.0");
  // A reference to the server's live settings: each one is set back after its step, or it would
  // also shape the answers to the next checks.
  auto& downloads = m_server->state().clientDownloads;

  downloads.redirect = true;
  // Cleared so that the count below covers this check alone; a count of 0 shows that the redirect
  // was not followed.
  m_server->clearRequestLog();
  UpdateCheckResult r = check();
  EXPECT_EQ(r.status, UpdateCheckStatus::failed);
  EXPECT_EQ(r.installedVersion, "");
  EXPECT_TRUE(warned("[Update] Manuelle Suche fehlgeschlagen: Invalid update response"));
  EXPECT_EQ(m_server->countRequests("GET", "/api/v1/client/download-moved"), 0);
  downloads.redirect = false;

  // One byte above the limit of 32,768, so this and the next step pin the limit from both sides.
  downloads.paddedBytes = 32'769;
  EXPECT_EQ(check().status, UpdateCheckStatus::failed);
  downloads.paddedBytes = 32'768;  // exactly the limit is still read
  EXPECT_EQ(check().status, UpdateCheckStatus::available);
  downloads.paddedBytes = 0;

  // The offer of 9.0.0 still stands and was just reported as available, so each failure comes from
  // the injected answer. The byte FF can't occur in UTF-8. The entry with the number 2 as its
  // version names this very platform and architecture, so it can't be passed over as a foreign
  // one.
  struct Case {
    const char* name;
    testserver::Response answer;
  } cases[] = {
      {"malformed UTF-8", testserver::Response::raw(200, "application/json", "[\"\xFF\"]")},
      {"not JSON", testserver::Response::raw(200, "application/json", "[{")},
      {"an object", testserver::Response::json(200, OrderedJson::object())},
      {"an array of texts", testserver::Response::json(200, parseJson(R"(["darwin"])"))},
      {"version not text",
       testserver::Response::json(200, parseJson(std::string(R"([{"platform":")") + platform() +
                                                 R"(","arch":")" + architecture() +
                                                 R"(","version":2,"url":"/x"}])"))},
      {"server error", testserver::Response::error(500, "down", "DOWN")},
  };
  for (const Case& c : cases) {
    m_server->injectFault("GET", kListPath, c.answer);
    EXPECT_EQ(check().status, UpdateCheckStatus::failed) << c.name;
  }
}

TEST_F(UpdateCheckTest, RefusedServerUrlFailsWithoutARequest) {
  m_server->clearRequestLog();
  // The bases are plain HTTP, an empty text, one with a query and one with a user name. The list
  // is built once before the loop, so overwriting m_base inside it doesn't alter the later
  // entries.
  for (const std::string& base :
       {"http://127.0.0.1:" + std::to_string(m_server->port()), std::string(""),
        m_base + "?q=1", "https://user@127.0.0.1:" + std::to_string(m_server->port())}) {
    m_base = base;
    const UpdateCheckResult r = check();
    EXPECT_EQ(r.status, UpdateCheckStatus::failed) << base;
    // Unlike the failures after a request, this one still reports the installed version.
    EXPECT_EQ(r.installedVersion, "1.4.2+57") << base;
  }
  EXPECT_TRUE(m_server->requests().empty());
}

TEST_F(UpdateCheckTest, AutomaticCheckIsOff) {
  // The automatic check ends normally with a false result; the reason appears only as an info
  // entry in the log.
  EXPECT_FALSE(runTask(service()->checkForUpdate()));
  bool logged = false;
  for (const LogEntry& e : LogService::instance().logs()) {
    logged = logged ||
             (e.level == LogLevel::info &&
              e.message == "[Update] Automatisches Update deaktiviert: Build ohne "
                           "Release-Schlüssel/Apple-Team (manuelle Suche in den Einstellungen "
                           "funktioniert weiterhin)");
  }
  EXPECT_TRUE(logged);
}

TEST_F(UpdateCheckTest, TheAutomaticCheckSaysOnceThatItIsOff) {
  LogService::instance().clear();
  // One service serves all five calls, unlike in check(), because the test is about repeated calls
  // on the same object.
  const auto updates = service();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(runTask(updates->checkForUpdate()));
  int lines = 0;
  for (const LogEntry& e : LogService::instance().logs()) {
    // The comparison adds 1 for a match and 0 otherwise, so lines counts the notices.
    lines += e.message.starts_with("[Update] Automatisches Update deaktiviert");
  }
  EXPECT_EQ(lines, 1);
}

}  // namespace
