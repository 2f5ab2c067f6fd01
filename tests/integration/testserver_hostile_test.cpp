// The test server program (varnel-testserver, run as a child process) under hostile input: raw
// TLS clients that trust its CA send deep JSON, oversized bodies and heads, dot segments and
// escaped slashes, malformed request lines and headers, and dribble or idle. Each gets a clear
// {"message","code"} error or a refused, closed connection; the server answers a health request
// after every case, serves others while a slow client dribbles, and its memory stays flat.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace varnel::test {
namespace {

// Short limits so that the slow and idle cases finish quickly; the defaults are tens of seconds.
constexpr int kHeadTimeoutMs = 2000;
// Longer than the head limit, so a test can tell from the elapsed time which of the two deadlines
// ended a request.
constexpr int kRequestTimeoutMs = 3000;
constexpr int kIdleTimeoutMs = 1500;
// Passed to the server as --max-body and also used to build bodies of exactly this size and
// announcements of one byte more, so both sides of the limit follow this value.
constexpr qint64 kMaxBody = 1024 * 1024;
// Equals 209,715,200 bytes, the length that the case table announces as a literal.
constexpr qint64 kTwoHundredMb = 200LL * 1024 * 1024;

struct Answer {
  int status = 0;  // 0: the connection closed (or timed out) without a complete answer
  QByteArray head;
  QByteArray body;
};

// Owns one server process and its certificate folder. The constructor returns once the server has
// reported its port and CA file, so connectTls can be used straight away; it throws if any of that
// fails.
class ServerProcess {
 public:
  ServerProcess() {
    if (!m_dir.isValid()) throw std::runtime_error("no temporary directory");
    m_process.setProgram(VARNEL_TESTSERVER_EXE);
    // Port 0 makes the server pick a free port, which is why its output has to be parsed below.
    // The limits are passed in seconds: 1500 ms becomes "1.5".
    m_process.setArguments({"--port", "0", "--cert-dir", m_dir.path(), "--max-body",
                            QString::number(kMaxBody), "--head-timeout",
                            QString::number(kHeadTimeoutMs / 1000.0), "--request-timeout",
                            QString::number(kRequestTimeoutMs / 1000.0), "--idle-timeout",
                            QString::number(kIdleTimeoutMs / 1000.0)});
    // Keeps error output out of the text that is parsed for the port and the CA path.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MB before reuse,
    // which would read as growth here; a small one keeps the memory figures meaningful.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString asan = env.value("ASAN_OPTIONS");
    // Options already set are kept and this one is added after a colon: "a=1" becomes
    // "a=1:quarantine_size_mb=1".
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ":") + "quarantine_size_mb=1");
    m_process.setProcessEnvironment(env);
    m_process.start();
    if (!m_process.waitForStarted(10000)) throw std::runtime_error("server did not start");
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Output arrives in pieces of any size. The final newline is required as well, or a
    // half-received CA path could be taken for the whole one.
    while (!out.contains("\nca ") || !out.endsWith('\n')) {
      // A server that exits early ends the wait at once instead of using up the 60 seconds, and
      // its error output goes into the exception.
      if (timer.elapsed() > 60000 || m_process.state() != QProcess::Running) {
        throw std::runtime_error("server did not report its port: " + out.toStdString() +
                                 m_process.readAllStandardError().toStdString());
      }
      m_process.waitForReadyRead(200);
      out += m_process.readAllStandardOutput();
    }
    for (const QByteArray& line : out.split('\n')) {
      if (line.startsWith("listening https://127.0.0.1:")) {
        m_port = static_cast<quint16>(line.mid(line.lastIndexOf(':') + 1).toUInt());
      } else if (line.startsWith("ca ")) {
        QFile ca(QString::fromLocal8Bit(line.mid(3)));
        // A file that can't be opened or parsed leaves m_ca null, and the same check reports it.
        if (ca.open(QIODevice::ReadOnly)) m_ca = QSslCertificate(ca.readAll(), QSsl::Pem);
      }
    }
    if (m_port == 0 || m_ca.isNull()) throw std::runtime_error("bad server banner: " + out.toStdString());
  }

  ~ServerProcess() {
    // Waits after the kill so that the process is gone before the members, and with them its
    // certificate folder, are destroyed.
    m_process.kill();
    m_process.waitForFinished(5000);
  }

  quint16 port() const { return m_port; }
  bool running() const { return m_process.state() == QProcess::Running; }

  // Resident memory of the server process in KiB, from /proc.
  long rssKiB() const {
    QFile status(QString("/proc/%1/status").arg(m_process.processId()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
      // The label is 6 characters long; what remains of "VmRSS:   51200 kB" is trimmed and cut at
      // the space, giving 51200. Callers must check for -1, which stands for an unreadable file or
      // a missing line.
      if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
  }

  std::unique_ptr<QSslSocket> connectTls() const {
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list, so the connection succeeds just for a certificate issued under
    // this server's own CA.
    tls.setCaCertificates({m_ca});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);
    socket->connectToHostEncrypted("127.0.0.1", m_port);
    // No event loop runs in these tests, so the blocking waitFor calls are what move the socket
    // along, here and in the helpers below.
    if (!socket->waitForEncrypted(10000)) {
      throw std::runtime_error("TLS connection failed: " + socket->errorString().toStdString());
    }
    return socket;
  }

 private:
  // Declared before m_process and therefore destroyed after it, so the folder outlasts the process
  // that uses it.
  QTemporaryDir m_dir;
  QProcess m_process;
  quint16 m_port = 0;
  QSslCertificate m_ca;
};

// Reads one answer: the head, then as many body bytes as its Content-Length says.
Answer readAnswer(QSslSocket& socket, int timeoutMs = 10000) {
  QByteArray data;
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    data += socket.readAll();
    // The search starts again from the first byte in each round, because the blank line may be
    // split between two reads.
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd >= 0) {
      Answer answer;
      answer.head = data.left(headEnd);
      qsizetype length = 0;
      for (const QByteArray& line : answer.head.split('\n')) {
        // The header name with its colon is 15 characters. Without such a line the length stays 0
        // and the answer counts as complete at the end of its head.
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
      }
      // The 4 is the blank-line sequence itself: with headEnd at 100 and a length of 20, the
      // answer is complete at 124 bytes. Anything beyond that is dropped with data, so callers
      // read one answer before they send the next request.
      if (data.size() >= headEnd + 4 + length) {
        const QList<QByteArray> statusLine = answer.head.left(answer.head.indexOf('\r')).split(' ');
        answer.status = statusLine.size() >= 2 ? statusLine[1].toInt() : -1;
        answer.body = data.mid(headEnd + 4, length);
        return answer;
      }
    }
    // Checked after parsing, so a full answer that arrived together with the close is still
    // returned. A partial one is given up as status 0.
    if (timer.elapsed() > timeoutMs || socket.state() == QAbstractSocket::UnconnectedState) {
      return Answer{};
    }
    socket.waitForReadyRead(50);
  }
}

// True when the server closes the connection within timeoutMs.
bool closedWithin(QAbstractSocket& socket, int timeoutMs) {
  // Takes the base socket class so that it works for TLS and plain TCP alike. A socket that is
  // already closed returns true without waiting.
  QElapsedTimer timer;
  timer.start();
  while (socket.state() != QAbstractSocket::UnconnectedState) {
    if (timer.elapsed() > timeoutMs) return false;
    // Discards whatever still arrives; callers that need the answer must read it first.
    socket.readAll();
    socket.waitForReadyRead(50);
  }
  return true;
}

// Puts the parts together without escaping or checking them, so a hostile target reaches the
// server exactly as written. An empty body gets no Content-Length line, and an empty token no
// Authorization line.
QByteArray request(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                   const QByteArray& token = {}) {
  QByteArray r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.isEmpty()) r += "Authorization: Bearer " + token + "\r\n";
  if (!body.isEmpty()) {
    r += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
         "\r\n";
  }
  return r + "\r\n" + body;
}

// deepArray(3) is "[[[]]]": well-formed JSON of twice depth bytes, so a refusal is about its
// nesting and not its syntax.
QByteArray deepArray(int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); }

// The error shape every refusal shares.
::testing::AssertionResult isErrorBody(const QByteArray& body, const std::string& code) {
  const auto json = tryParseJson(body.toStdString());
  // The order matters: the object test comes before the key lookups, and each key is known to
  // exist before its value is read.
  if (!json || !json->is_object() || !json->contains("message") ||
      !(*json)["message"].is_string() || !json->contains("code") || !(*json)["code"].is_string()) {
    return ::testing::AssertionFailure() << "not an error body: " << body.toStdString();
  }
  if (!code.empty() && (*json)["code"] != code) {
    return ::testing::AssertionFailure() << "code " << (*json)["code"] << ", want " << code;
  }
  return ::testing::AssertionSuccess();
}

// One server process and one logged-in account serve the whole suite, so harm done by one test
// would show up in the next. Each test calls expectHealthy to pin a failure to the input that
// caused it.
class TestServerHostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new ServerProcess();
    auto socket = s_server->connectTls();
    socket->write(request("POST", "/api/v1/auth/register",
                          R"({"email":"mallory@example.org","password":"pw"})"));
    // Reads the first answer completely before the login goes out on the same connection, because
    // the server refuses pipelined requests.
    ASSERT_EQ(readAnswer(*socket).status, 201);
    socket->write(request("POST", "/api/v1/auth/login",
                          R"({"email":"mallory@example.org","password":"pw"})"));
    const Answer login = readAnswer(*socket);
    ASSERT_EQ(login.status, 200);
    s_token = QByteArray::fromStdString(
        parseJson(login.body.toStdString())["access_token"].get<std::string>());
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }

  ServerProcess& server() { return *s_server; }

  // Opens a new connection each time, so it also proves that the server still accepts clients and
  // completes handshakes. A failed ASSERT leaves just this function; the calling test goes on.
  void expectHealthy() {
    ASSERT_TRUE(server().running()) << "the server process died";
    auto socket = server().connectTls();
    socket->write(request("GET", "/api/v1/health"));
    const Answer answer = readAnswer(*socket);
    EXPECT_EQ(answer.status, 200) << "no health answer";
    EXPECT_NE(answer.body.indexOf("\"ok\""), -1);
  }

  static ServerProcess* s_server;
  static QByteArray s_token;
};

ServerProcess* TestServerHostileTest::s_server = nullptr;
QByteArray TestServerHostileTest::s_token;

// One row of the table below. The bytes are a QByteArray because some rows contain NULs, which
// would end a C string early.
struct HostileCase {
  const char* name;
  QByteArray bytes;   // sent as they are; "TOKEN" is replaced by a valid access token
  int status;
  const char* code;   // "" for any code
  bool closes;        // the server refuses the connection after answering
};

// Sends each row on a connection of its own, checks status and error body, then checks that the
// connection ends or goes on as the row says.
TEST_F(TestServerHostileTest, EveryHostileRequestGetsAClearErrorAndTheServerGoesOn) {
  const QByteArray deep = deepArray(100000);  // 200 KB, 100,000 levels
  // The outer body is shallow, since the brackets sit inside a JSON string; the 100,000 levels
  // appear when that text is itself parsed.
  const QByteArray deepText = "\"" + deepArray(100000) + "\"";
  QByteArray atCap = R"({"email":"nobody@example.org","password":"x")";
  // Pads with spaces before the closing brace, which keeps the JSON valid. The start is 44 bytes,
  // so 1,048,531 spaces and the brace make exactly 1,048,576. The 401 expected for it shows that
  // the body was read and its credentials judged.
  atCap += QByteArray(kMaxBody - atCap.size() - 1, ' ') + "}";
  // Rows refused for their request line, headers or announced length expect a close, because the
  // server can't rely on where a next request would begin. Rows read in full and then refused for
  // JSON, credentials, image size or path expect the connection to go on. Rows with NULs need
  // care: the garbage row passes its length (7 + 7 + 4 = 18), and another adds the NUL as a single
  // character, since a plain literal would stop there.
  const std::vector<HostileCase> cases = {
      {"deep JSON login body, unauthenticated", request("POST", "/api/v1/auth/login", deep), 400,
       "BAD_REQUEST", false},
      {"deep JSON inside a login object",
       request("POST", "/api/v1/auth/login", "{\"email\":" + deep + ",\"password\":\"x\"}"), 400,
       "BAD_REQUEST", false},
      {"deep JSON profile_data text",
       request("PUT", "/api/v1/users/me", "{\"profile_data\":" + deepText + "}", "TOKEN"), 400,
       "BAD_REQUEST", false},
      {"body over the cap (200 MB announced)",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\n\r\n", 413,
       "PAYLOAD_TOO_LARGE", true},
      {"body at the cap is read", request("POST", "/api/v1/auth/login", atCap), 401,
       "INVALID_CREDENTIALS", false},
      {"avatar over the image limit, under the upload cap, answered by its route",
       "POST /api/v1/users/me/avatar HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\nContent-Type: "
       "multipart/form-data; boundary=b\r\nContent-Length: 9437184\r\n\r\n" +
           QByteArray(9437184, 'x'),
       413, "PAYLOAD_TOO_LARGE", false},
      {"body over the cap by one byte",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           QByteArray::number(kMaxBody + 1) + "\r\n\r\n",
       413, "PAYLOAD_TOO_LARGE", true},
      {"head over the cap",
       "GET /api/v1/health HTTP/1.1\r\nX-Pad: " + QByteArray(100 * 1024, 'a') + "\r\n\r\n", 431,
       "HEADERS_TOO_LARGE", true},
      {"endless request line", QByteArray(200 * 1024, 'G'), 431, "HEADERS_TOO_LARGE", true},
      {"too many header lines",
       "GET /api/v1/health HTTP/1.1\r\n" + QByteArray("X-A: b\r\n").repeated(500) + "\r\n", 431,
       "HEADERS_TOO_LARGE", true},
      {"body without a length",
       "POST /api/v1/auth/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       411, "LENGTH_REQUIRED", true},
      {"malformed request line", "HELLO\r\n\r\n", 400, "BAD_REQUEST", true},
      {"pipelined requests", request("GET", "/api/v1/health") + request("GET", "/api/v1/health"),
       400, "BAD_REQUEST", true},
      {"request line with extra parts", "GET /api/v1/health HTTP/1.1 x\r\n\r\n", 400,
       "BAD_REQUEST", true},
      {"unknown HTTP version", "GET /api/v1/health HTTP/7.0\r\n\r\n", 400, "BAD_REQUEST", true},
      {"absolute-form target", "GET https://evil.example/ HTTP/1.1\r\n\r\n", 400, "BAD_REQUEST",
       true},
      {"control byte in the target", "GET /api/v1/\x01health HTTP/1.1\r\n\r\n", 400,
       "BAD_REQUEST", true},
      {"unknown method", "BREW /api/v1/health HTTP/1.1\r\n\r\n", 501, "NOT_IMPLEMENTED", true},
      {"CONNECT", "CONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n", 400, "BAD_REQUEST", true},
      {"header without a colon", "GET /api/v1/health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400,
       "BAD_REQUEST", true},
      {"folded header line", "GET /api/v1/health HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", 400,
       "BAD_REQUEST", true},
      {"control byte in a header value",
       QByteArray("GET /api/v1/health HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n\r\n", 400,
       "BAD_REQUEST", true},
      {"invalid Content-Length", "POST /api/v1/auth/login HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
       400, "BAD_REQUEST", true},
      {"negative Content-Length", "POST /api/v1/auth/login HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       400, "BAD_REQUEST", true},
      {"conflicting Content-Lengths",
       "POST /api/v1/auth/login HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400,
       "BAD_REQUEST", true},
      {"binary garbage", QByteArray("\x16\x03\x01\x00\xff\x00\x00garbage\r\n\r\n", 18), 400,
       "BAD_REQUEST", true},
      {"\"..\" segment", request("GET", "/api/v1/users/../users/me", {}, "TOKEN"), 400,
       "BAD_REQUEST", false},
      {"\"%2e%2e\" segment", request("GET", "/api/v1/users/%2e%2e/devices", {}, "TOKEN"), 400,
       "BAD_REQUEST", false},
      {"\"%2E.\" segment", request("GET", "/api/v1/chats/%2E./messages", {}, "TOKEN"), 400,
       "BAD_REQUEST", false},
      {"\".\" segment", request("GET", "/api/v1/./health"), 400, "BAD_REQUEST", false},
      {"id with an escaped slash stays one segment",
       request("GET", "/api/v1/users/me%2Fdevices", {}, "TOKEN"), 404, "", false},
      {"id with escaped slashes and dots",
       request("GET", "/api/v1/chats/x%2F..%2F..%2Fhealth", {}, "TOKEN"), 404, "", false},
      {"NUL in the path", request("GET", "/api/v1/health%00", {}, "TOKEN"), 404, "", false},
  };

  const long rssBefore = server().rssKiB();
  ASSERT_GT(rssBefore, 0);
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = server().connectTls();
    QByteArray bytes = c.bytes;
    // Works on a copy and replaces the word wherever it occurs, so a new row must not use TOKEN
    // for anything else.
    bytes.replace("TOKEN", s_token);
    socket->write(bytes);
    const Answer answer = readAnswer(*socket);
    EXPECT_EQ(answer.status, c.status) << answer.head.toStdString();
    EXPECT_TRUE(isErrorBody(answer.body, c.code));
    if (c.closes) {
      EXPECT_NE(answer.head.toLower().indexOf("connection: close"), -1);
      EXPECT_TRUE(closedWithin(*socket, 3000)) << "the refused connection stayed open";
    } else {
      // The connection is still good for the next request.
      socket->write(request("GET", "/api/v1/health"));
      // This also shows that the refused request was consumed to its end: leftover bytes, such as
      // part of the 9 MiB avatar body, would be read as the start of this one.
      EXPECT_EQ(readAnswer(*socket).status, 200);
    }
    expectHealthy();
  }
  // The figures are in KiB, so the allowance is 40 MiB, well above the largest body sent here and
  // far below the 200 MB announced.
  EXPECT_LT(server().rssKiB() - rssBefore, 40 * 1024) << "server memory grew";
}

// Sends a whole 200 MB body (or as much as the server takes before it closes).
Answer postHuge(ServerProcess& server, const QByteArray& head) {
  auto socket = server.connectTls();
  socket->write(head);
  const QByteArray chunk(1024 * 1024, 'x');
  for (qint64 sent = 0; sent < kTwoHundredMb; sent += chunk.size()) {
    // A server that refuses early closes while the body is still being sent, so this is an
    // expected way out and not a failure.
    if (socket->state() != QAbstractSocket::ConnectedState) break;
    socket->write(chunk);
    // Holds back while more than 4 MiB are queued. Without this the socket would buffer the whole
    // body in the test's own memory, as write doesn't wait for the network.
    while (socket->bytesToWrite() > 4 * chunk.size() &&
           socket->state() == QAbstractSocket::ConnectedState) {
      socket->waitForBytesWritten(100);
    }
  }
  return readAnswer(*socket, 5000);
}

TEST_F(TestServerHostileTest, MemoryStaysFlatAfterThreeTwoHundredMegabytePosts) {
  // Gives the server a full request to handle before the first measurement, so that memory it
  // takes up on first use is less likely to count as growth.
  expectHealthy();
  const long before = server().rssKiB();
  ASSERT_GT(before, 0);
  const QByteArray announced = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               QByteArray::number(kTwoHundredMb) + "\r\n\r\n";
  // Carries a valid token, so the refusal can't be put down to a missing login. This route takes
  // larger bodies than the general limit, which makes it a separate path to test.
  const QByteArray avatar = "POST /api/v1/users/me/avatar HTTP/1.1\r\nHost: x\r\nAuthorization: "
                            "Bearer " + s_token + "\r\nContent-Type: multipart/form-data; "
                            "boundary=b\r\nContent-Length: " + QByteArray::number(kTwoHundredMb) +
                            "\r\n\r\n";
  // No length at all: the body reads as one endless line of a next request.
  const QByteArray unannounced = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const QByteArray& head : {announced, avatar, unannounced}) {
    const Answer answer = postHuge(server(), head);
    std::printf("  answer %d, server RSS %ld KiB\n", answer.status, server().rssKiB());
    // The refusal is either read in time or lost to the closed connection; never a success.
    EXPECT_TRUE(answer.status == 0 || answer.status >= 400) << answer.status;
    expectHealthy();
  }
  // Measured after all three posts, 600 MiB in total; keeping even one body would exceed the 40
  // MiB allowance five times over.
  const long after = server().rssKiB();
  std::printf("server RSS %ld KiB before, %ld KiB after three 200 MB posts\n", before, after);
  EXPECT_LT(after - before, 40 * 1024) << "RSS " << before << " KiB -> " << after << " KiB";
}

TEST_F(TestServerHostileTest, ADribbledHeadIsCutOffWhileOthersAreServed) {
  // These 66 bytes lack the final blank line, so the head is never complete. At 100 ms or more per
  // byte they would take at least 6.6 seconds, far beyond the 2-second head limit.
  const QByteArray head = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaa\r\n";
  auto slow = server().connectTls();
  QElapsedTimer timer;
  timer.start();
  bool servedMeanwhile = false;
  for (qsizetype i = 0; i < head.size() && slow->state() == QAbstractSocket::ConnectedState; ++i) {
    slow->write(head.mid(i, 1));
    slow->waitForBytesWritten(100);
    QThread::msleep(100);
    // Lets the socket notice an answer or a close, which the loop condition and the check below
    // depend on.
    slow->waitForReadyRead(1);
    // Four bytes in, about 0.4 seconds after the start, the slow connection is still within its
    // limit, so the health request really runs beside it.
    if (i == 3) {
      expectHealthy();
      servedMeanwhile = true;
    }
    // Stops at the first sign of an answer, so no more bytes are written to a connection that is
    // about to close.
    if (slow->bytesAvailable() > 0) break;
  }
  EXPECT_TRUE(servedMeanwhile);
  const Answer answer = readAnswer(*slow, 5000);
  EXPECT_EQ(answer.status, 408);
  EXPECT_TRUE(isErrorBody(answer.body, "REQUEST_TIMEOUT"));
  EXPECT_TRUE(closedWithin(*slow, 3000));
  // The bound is 5 seconds, less than the full head would take. Bytes arriving every 100 ms keep
  // the connection from being idle, so the cut must come from a limit on the head as a whole.
  EXPECT_LT(timer.elapsed(), kHeadTimeoutMs + 3000);
  expectHealthy();
}

TEST_F(TestServerHostileTest, ADribbledBodyIsCutOffAtTheRequestDeadline) {
  auto slow = server().connectTls();
  // The head is complete at once, which leaves the deadline for the whole request as the one to be
  // tested.
  slow->write("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  QElapsedTimer timer;
  timer.start();
  // Sends one byte about every 200 ms, some 30 of the 1000 announced in the 6 seconds allowed, so
  // the body can't complete by itself.
  while (slow->state() == QAbstractSocket::ConnectedState && slow->bytesAvailable() == 0 &&
         timer.elapsed() < kRequestTimeoutMs + 3000) {
    slow->write("x");
    slow->waitForBytesWritten(100);
    slow->waitForReadyRead(200);
  }
  const Answer answer = readAnswer(*slow, 3000);
  EXPECT_EQ(answer.status, 408);
  EXPECT_TRUE(isErrorBody(answer.body, "REQUEST_TIMEOUT"));
  // At least 2.5 seconds must have passed, more than the head limit of 2 and the idle limit of
  // 1.5, so neither of those can have caused the 408. The 500 ms of slack allow for the two
  // processes starting their timing at different moments.
  EXPECT_GE(timer.elapsed(), kRequestTimeoutMs - 500);
  EXPECT_TRUE(closedWithin(*slow, 3000));
  expectHealthy();
}

TEST_F(TestServerHostileTest, IdleAndStalledConnectionsAreClosed) {
  struct Case {
    const char* name;
    QByteArray sent;  // after the TLS handshake
    int status;       // the answer before the close; 0: closed without one
  };
  // Covers three points at which a client can fall silent: before a request, within a body, and
  // between requests. The second row sends 1 of 100 announced bytes.
  const std::vector<Case> cases = {
      {"nothing sent", {}, 0},
      {"a body that stops", "POST /api/v1/auth/login HTTP/1.1\r\nContent-Length: 100\r\n\r\n{", 408},
      {"idle after an answered request", request("GET", "/api/v1/health"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = server().connectTls();
    QElapsedTimer timer;
    timer.start();
    socket->write(c.sent);
    // For the first row this returns with status 0 when the server closes. For the last it returns
    // at once with 200, and the wait for the idle limit happens in closedWithin.
    const Answer answer = readAnswer(*socket, kIdleTimeoutMs + 3000);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(closedWithin(*socket, kIdleTimeoutMs + 3000));
    // A close sooner than 1 second would mean that the server dropped the connection outright
    // instead of waiting for its limit.
    EXPECT_GE(timer.elapsed(), kIdleTimeoutMs - 500);
    expectHealthy();
  }
}

// Uses a plain TCP socket because connectTls would complete the handshake. Not a byte is sent, so
// the server has to give up by itself, within 5 seconds here.
TEST_F(TestServerHostileTest, ASocketThatNeverStartsTlsIsClosed) {
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", server().port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  EXPECT_TRUE(closedWithin(socket, kHeadTimeoutMs + 3000));
  expectHealthy();
}

}  // namespace
}  // namespace varnel::test
