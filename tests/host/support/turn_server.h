#pragma once
// A coturn relay on loopback for the WebRTC tests: started on a free port with a random static
// auth secret, stopped when the object goes. Credentials are the time-limited kind the server
// hands out: user name "<expiry>:<user>", password base64(HMAC-SHA1(secret, user name)).
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace varnel::test {

class TurnServer {
 public:
  TurnServer() = default;
  ~TurnServer() { stop(); }
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // Starts turnserver and waits until it listens; false (with the reason in error()) when the
  // program is missing or does not come up.
  bool start();
  void stop();
  bool running() const;

  int port() const { return m_port; }
  // The static auth secret, for a server that hands out credentials for this relay.
  const std::string& secret() const { return m_secret; }
  const std::string& error() const { return m_error; }

  // One "iceServers" entry for `user`, valid for an hour.
  nlohmann::ordered_json iceServer(const std::string& user = "tester") const;
  // A peer-connection configuration with that entry and the relay-only policy.
  nlohmann::ordered_json configuration(const std::string& user = "tester") const;

  static std::string credentialFor(const std::string& secret, const std::string& username);

 private:
  std::unique_ptr<QProcess> m_process;
  std::unique_ptr<QTemporaryDir> m_dir;
  std::string m_secret;
  std::string m_error;
  int m_port = 0;
};

}  // namespace varnel::test
