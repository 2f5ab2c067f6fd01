#pragma once
// The keychain of our own, used where no Secret Service runs: every entry lives in one file,
// encrypted as a whole (XChaCha20-Poly1305) under a random key kept in a second file in another
// folder. Both files are mode 0600 in 0700 folders and are replaced atomically. An unreadable
// store is an error, never an empty keychain: App must not create a new box key over data it
// can no longer read.
#include <optional>
#include <stdexcept>
#include <string>

namespace varnel::host {

class FileKeychainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileKeychain {
 public:
  struct Paths {
    std::string storeFile;  // the encrypted entries
    std::string keyFile;    // the store's 32-byte key
  };
  // "$HOME/.local/share/varnel/keychain" and "$HOME/.config/varnel/keychain.key".
  static Paths defaultPaths();

  explicit FileKeychain(Paths paths = defaultPaths()) : m_paths(std::move(paths)) {}
  const Paths& paths() const { return m_paths; }

  // None when the entry (or the whole store) does not exist. Each call throws FileKeychainError
  // when the store or its key is damaged, missing while the other exists, or not accessible.
  std::optional<std::string> read(const std::string& service, const std::string& account) const;
  void write(const std::string& service, const std::string& account, const std::string& value);
  // Deleting an entry that does not exist succeeds.
  void remove(const std::string& service, const std::string& account);

 private:
  Paths m_paths;
};

}  // namespace varnel::host
