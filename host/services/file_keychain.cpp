/*
 * Keeps secrets as service, account and value in one JSON document that is encrypted as a whole.
 * Once the store's folder exists, read, write and remove take the lock beside the store, load and
 * decrypt the entire file, and look up or change one entry; write and remove then pass the same
 * Loaded to save, which seals everything anew and replaces the file. Nothing is cached between
 * calls, so the next call sees what another process wrote. The one lock covers both the store and
 * the key file and must be held from load to the end of save.
 */
#include "host/services/file_keychain.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/services/home_paths.h"

namespace varnel::host {

namespace {

using Json = nlohmann::json;

constexpr unsigned char kMagic[4] = {'V', 'K', 'C', '1'};
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Far above any real keychain; a larger file is not ours.
constexpr off_t kMaxFileBytes = 16 << 20;

// Bytes that are wiped when they go out of scope.
struct SecretBytes {
  std::vector<unsigned char> bytes;
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes(n) {}
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  ~SecretBytes() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

// The default argument reads errno at the place of the call, so call this directly after the
// failed system call, before anything else can change errno.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err = errno) {
  throw FileKeychainError("File keychain: " + what + " " + path + " (" + std::strerror(err) + ")");
}

[[noreturn]] void damaged(const std::string& what) {
  throw FileKeychainError("File keychain damaged: " + what);
}

void ensureSodium() {
  if (sodium_init() < 0) throw FileKeychainError("File keychain: libsodium cannot be initialised");
}

// Works on the text alone: "/a/b" gives "/a", "/b" gives "/", and "b" gives "." for the working
// directory.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Owns one descriptor and closes it on every way out, exceptions included. After release the
// member is -1 and the caller has to close the descriptor.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// Creates the folder and its missing parents, private to the user, and narrows an existing
// folder to 0700.
void makePrivateDirectory(const std::string& dir) {
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b", and the
    // npos of the last search ends the loop. Folders that already exist are passed over through
    // EEXIST, and only the last one has its mode narrowed below.
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", prefix);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("cannot inspect", dir);
  if (!S_ISDIR(st.st_mode)) throw FileKeychainError("File keychain: not a folder: " + dir);
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is narrowed just as 0755 is.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) fail("cannot protect", dir);
}

// The whole file, or none when it does not exist.
std::optional<SecretBytes> readWholeFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; that ends in
  // an error, not in "does not exist".
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Only ENOENT counts as absent. If a refused open did too, the caller would take an existing
    // keychain for an empty one.
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot inspect", path);
  if (!S_ISREG(st.st_mode)) damaged("not a regular file: " + path);
  // Checked before the buffer is allocated, as the size comes from the file; exactly 16 MiB
  // (16777216 bytes) still passes.
  if (st.st_size > kMaxFileBytes) damaged("file too large: " + path);
  SecretBytes out(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.bytes.size()) {
    ssize_t n = ::read(fd.get(), out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", path);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // If the file ended before the size fstat gave, only the bytes really read are kept, and load
  // judges them by their length and content.
  out.bytes.resize(done);
  return out;
}

// A rename is a change to the folder, so the folder itself has to be flushed for the new name to
// survive a crash.
void fsyncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("cannot flush", dir);
}

// Replaces the file as a whole: a reader sees the old or the new content, never a mix, and
// after a crash the new content is either complete on disk or absent.
void writeFileAtomically(const std::string& path, const std::vector<unsigned char>& data) {
  const std::string dir = parentOf(path);
  // The temporary file sits in the target's folder because rename replaces atomically only within
  // one file system. Its six-character ending must keep matching the pattern in
  // removeLeftoverTempFiles.
  std::string tmpl = path + ".tmp-XXXXXX";
  Fd fd(::mkstemp(tmpl.data()));
  if (fd.get() < 0) fail("cannot create a file in", dir);
  bool renamed = false;
  try {
    if (::fchmod(fd.get(), 0600) != 0) fail("cannot protect", tmpl);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write", tmpl);
      done += static_cast<size_t>(n);
    }
    // The content must be on disk before the rename; otherwise a crash could leave the final name
    // on a file whose data never arrived.
    if (::fsync(fd.get()) != 0) fail("cannot flush", tmpl);
    // Released before closing, so the destructor cannot close the same number a second time, even
    // when close reports an error.
    if (::close(fd.release()) != 0) fail("cannot close", tmpl);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) fail("cannot replace", path);
    // From here on the temporary name is gone and the new content is in place, so an error from
    // flushing the folder still reaches the caller but there is nothing to unlink.
    renamed = true;
    fsyncDirectory(dir);
  } catch (...) {
    if (!renamed) ::unlink(tmpl.c_str());
    throw;
  }
}

// An advisory lock beside the store, so that two processes never interleave a read-modify-write.
class StoreLock {
 public:
  // Waits until the lock is granted: readers share it, a writer holds it alone. A separate file is
  // locked because each save puts a new file under the store's name, and a lock on the old one
  // would not hold off a process that opens the new one.
  StoreLock(const std::string& storeFile, bool exclusive) : m_fd(-1) {
    const std::string path = storeFile + ".lock";
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail("cannot open", path);
    while (::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) fail("cannot lock", path);
    }
    // Handed over only once locked; if the constructor throws earlier, the destructor does not run
    // and the local Fd does the closing.
    m_fd = fd.release();
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { ::close(m_fd); }  // closing releases the lock

 private:
  int m_fd;
};

// A process killed between creating and renaming a replacement leaves its temporary file. Called
// under the store's lock, so no writer of ours is half-way: whatever matches is a leftover.
void removeLeftoverTempFiles(const std::string& file) {
  const QFileInfo info(QString::fromStdString(file));
  QDir dir = info.dir();
  // Matches names such as "keychain.tmp-a1B2c3", the form mkstemp gives in writeFileAtomically;
  // the ".lock" file does not match.
  const QStringList leftovers = dir.entryList({info.fileName() + ".tmp-??????"},
                                              QDir::Files | QDir::Hidden | QDir::System);
  for (const QString& name : leftovers) dir.remove(name);
}

void removeLeftoverTempFiles(const FileKeychain::Paths& paths) {
  removeLeftoverTempFiles(paths.storeFile);
  removeLeftoverTempFiles(paths.keyFile);
}

// What load found. No key means that no key file exists yet, and save then makes one.
struct Loaded {
  Json entries = Json::object();  // service -> account -> value
  std::optional<SecretBytes> key;
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With neither file present the result is empty. A key without a store is also empty but keeps the
// key, so the next save uses it again. A store without its key is an error, because treating it as
// empty would let a write replace entries that are still there.
Loaded load(const FileKeychain::Paths& paths) {
  Loaded out;
  std::optional<SecretBytes> store = readWholeFile(paths.storeFile);
  out.key = readWholeFile(paths.keyFile);
  if (out.key && out.key->bytes.size() != kKeyBytes) {
    damaged("the key file " + paths.keyFile + " does not hold a key");
  }
  if (!store) return out;
  if (!out.key) {
    throw FileKeychainError("File keychain: the key file " + paths.keyFile +
                            " is missing, so the entries in " + paths.storeFile +
                            " cannot be decrypted");
  }
  const auto& sealed = store->bytes;
  // The layout is magic, nonce, then ciphertext with its tag, so the least size is 4 + 24 + 16 =
  // 44 bytes. The subtractions below rely on this check, as a shorter file would make the unsigned
  // lengths wrap. A file of 100 bytes gives cipherLen 72 and 56 bytes of plain text.
  if (sealed.size() < sizeof kMagic + kNonceBytes + kTagBytes ||
      std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) {
    damaged(paths.storeFile + " is not a keychain file");
  }
  const unsigned char* nonce = sealed.data() + sizeof kMagic;
  const unsigned char* cipher = nonce + kNonceBytes;
  const size_t cipherLen = sealed.size() - sizeof kMagic - kNonceBytes;
  SecretBytes plain(cipherLen - kTagBytes);
  unsigned long long plainLen = 0;
  // The magic goes in as additional data, so the tag covers it too. A wrong key or a single
  // changed byte fails here, before any of the plain text is parsed.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.bytes.data(), &plainLen, nullptr, cipher,
                                                 cipherLen, kMagic, sizeof kMagic, nonce,
                                                 out.key->bytes.data()) != 0) {
    damaged(paths.storeFile + " does not decrypt with its key");
  }
  // The final false turns parse exceptions off; bad text comes back as a discarded value and is
  // reported as damage like the other cases.
  Json doc = Json::parse(plain.bytes.begin(), plain.bytes.begin() + plainLen, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("entries") ||
      !doc["entries"].is_object()) {
    damaged(paths.storeFile + " holds no entries");
  }
  // The whole shape is checked here, so that read and remove can use find, erase and
  // get<std::string>() on the entries without checking types again.
  for (const auto& [service, accounts] : doc["entries"].items()) {
    if (!accounts.is_object()) damaged(paths.storeFile + " holds a malformed service");
    for (const auto& [account, value] : accounts.items()) {
      if (!value.is_string()) damaged(paths.storeFile + " holds a malformed entry");
    }
  }
  out.entries = std::move(doc["entries"]);
  return out;
}

void save(const FileKeychain::Paths& paths, Loaded& loaded) {
  // The key is on disk before any store is sealed with it. A crash in between leaves a key without
  // a store, which load accepts; the other order could leave a store that nothing can decrypt.
  if (!loaded.key) {
    makePrivateDirectory(parentOf(paths.keyFile));
    SecretBytes key(kKeyBytes);
    randombytes_buf(key.bytes.data(), key.bytes.size());
    writeFileAtomically(paths.keyFile, key.bytes);
    loaded.key = std::move(key);
  }
  const Json doc{{"version", 1}, {"entries", loaded.entries}};
  std::string text = doc.dump();
  std::vector<unsigned char> sealed(sizeof kMagic + kNonceBytes + text.size() + kTagBytes);
  std::memcpy(sealed.data(), kMagic, sizeof kMagic);
  unsigned char* nonce = sealed.data() + sizeof kMagic;
  // The same key seals every save, so each one needs a new nonce; 24 random bytes make a repeat
  // practically impossible.
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long cipherLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + kNonceBytes, &cipherLen, reinterpret_cast<const unsigned char*>(text.data()),
      text.size(), kMagic, sizeof kMagic, nullptr, nonce, loaded.key->bytes.data());
  sodium_memzero(text.data(), text.size());
  writeFileAtomically(paths.storeFile, sealed);
}

}  // namespace

FileKeychain::Paths FileKeychain::defaultPaths() {
  return {QDir(dataDirectory()).filePath("keychain").toStdString(),
          QDir(configDirectory()).filePath("keychain.key").toStdString()};
}

std::optional<std::string> FileKeychain::read(const std::string& service,
                                              const std::string& account) const {
  ensureSodium();
  // Without its folder the store was never written; reading creates nothing.
  if (!isDirectory(parentOf(m_paths.storeFile))) {
    // isDirectory is also false when something else has the folder's name; that is an error, and
    // only a path that cannot be reached counts as no store.
    if (::access(parentOf(m_paths.storeFile).c_str(), F_OK) == 0) {
      throw FileKeychainError("File keychain: not a folder: " + parentOf(m_paths.storeFile));
    }
    return std::nullopt;
  }
  StoreLock lock(m_paths.storeFile, false);
  removeLeftoverTempFiles(m_paths);
  Loaded loaded = load(m_paths);
  auto s = loaded.entries.find(service);
  if (s == loaded.entries.end()) return std::nullopt;
  auto a = s->find(account);
  if (a == s->end()) return std::nullopt;
  return a->get<std::string>();
}

void FileKeychain::write(const std::string& service, const std::string& account,
                         const std::string& value) {
  ensureSodium();
  // The folder has to come first, since the lock file is created inside it.
  makePrivateDirectory(parentOf(m_paths.storeFile));
  StoreLock lock(m_paths.storeFile, true);
  removeLeftoverTempFiles(m_paths);
  Loaded loaded = load(m_paths);
  // Adds the service when it is new and overwrites the value of an existing account.
  loaded.entries[service][account] = value;
  save(m_paths, loaded);
}

void FileKeychain::remove(const std::string& service, const std::string& account) {
  ensureSodium();
  if (!isDirectory(parentOf(m_paths.storeFile))) return;
  StoreLock lock(m_paths.storeFile, true);
  Loaded loaded = load(m_paths);
  auto s = loaded.entries.find(service);
  // Nothing to delete means no save, so the file stays untouched.
  if (s == loaded.entries.end() || !s->contains(account)) return;
  s->erase(account);
  // A service without accounts is dropped, so its name does not linger in the store.
  if (s->empty()) loaded.entries.erase(s);
  save(m_paths, loaded);
}

}  // namespace varnel::host
