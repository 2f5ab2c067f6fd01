#include "kest/storage_backend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "core/errors.h"
#include "core/log_service.h"
#include "kest/binary_writer.h"
#include "kest/crc32.h"
#include "kest/file_io.h"
#include "kest/frame_helper.h"
#include "kest/kest_aes_cipher.h"
#include "kest/kest_error.h"
#include "kest/keystore.h"

namespace varnel::kest {
namespace {

constexpr const char* kCorrupted = "Wrong checksum in kest file. Box may be corrupted.";

uint32_t u32At(ByteView b, size_t p) {
  return uint32_t{b[p]} | uint32_t{b[p + 1]} << 8 | uint32_t{b[p + 2]} << 16 |
         uint32_t{b[p + 3]} << 24;
}

// Whether real frames follow the damage at `damaged`: some later offset from which the length
// fields chain exactly to the end of the file, every frame of the chain passing its CRC. One
// backward pass settles every offset; a CRC is computed only for an offset whose frame ends at
// the end of the file or where a frame already proven good begins, so the bytes of a torn frame
// (which almost never chain like that) cost one cheap look each, however long the frame is.
bool validFramesFollow(ByteView bytes, size_t damaged, uint32_t seed) {
  const size_t size = bytes.size();
  const size_t first = damaged + 1;
  if (size < 8 || size - 8 < first) return false;
  std::vector<bool> good(size - first, false);
  bool any = false;
  for (size_t p = size - 8 + 1; p-- > first;) {
    const uint32_t length = u32At(bytes, p);
    if (length < 8 || length > size - p) continue;
    const size_t next = p + length;
    if (next != size && !good[next - first]) continue;
    if (Crc32::compute(bytes, p, length - 4, seed) != u32At(bytes, p + length - 4)) continue;
    good[p - first] = true;
    any = true;
  }
  return any;
}

// Whether the complete frame at `damaged` (its length fits, its CRC fails) is followed by frames
// that pass their CRCs and chain forward to the end of the file or to a torn last frame: a bit
// flipped in the middle of a box whose last write was also cut short. Those frames are real, and
// cutting at the damage would drop them. One forward pass; every byte is checked at most once.
bool validFramesChainToATornEnd(ByteView bytes, size_t damaged, uint32_t seed) {
  const size_t size = bytes.size();
  if (size - damaged < 4) return false;
  const uint32_t length = u32At(bytes, damaged);
  if (length < 8 || length > size - damaged) return false;
  bool any = false;
  for (size_t p = damaged + length; p < size;) {
    if (size - p < 4 || u32At(bytes, p) > size - p) return any;
    const uint32_t frame = u32At(bytes, p);
    if (frame < 8 || Crc32::compute(bytes, p, frame - 4, seed) != u32At(bytes, p + frame - 4)) {
      return false;
    }
    any = true;
    p += frame;
  }
  return any;
}

// What there is of the header at `at` reads as the start of a frame this backend writes: a
// length of at least 8 and a key of a type it writes, fitting in that length. A crash during a
// box's first write leaves such a prefix; other bytes at the start of a file are damage.
bool plausibleFrameStart(ByteView bytes, size_t at) {
  const size_t left = bytes.size() - at;
  if (left < 4) return true;
  const uint32_t length = u32At(bytes, at);
  if (length < 8) return false;
  if (left < 5) return true;
  if (bytes[at + 4] == 0) return length >= 4 + 5 + 4;
  if (bytes[at + 4] != 1) return false;
  if (left < 6) return true;
  return length >= 4 + 2 + uint32_t{bytes[at + 5]} + 4;
}

// Without a cipher a String or byte-list value states its own size right after the key. When
// that size agrees with the frame's length field, the length is not what was damaged: the frame
// was cut short by the end of the file, and frames seen inside it are only its payload.
bool lengthConfirmedByValue(ByteView bytes, size_t at, uint32_t length) {
  const size_t size = bytes.size();
  size_t p = at + 4;
  if (p >= size) return false;
  size_t keyBytes;
  if (bytes[p] == 0) {
    keyBytes = 5;
  } else if (bytes[p] == 1) {
    if (p + 1 >= size) return false;
    keyBytes = 2 + size_t{bytes[p + 1]};
  } else {
    return false;
  }
  p += keyBytes;
  if (p >= size || size - p < 5 || (bytes[p] != 4 && bytes[p] != 5)) return false;
  const uint64_t expected = 4 + keyBytes + 5 + uint64_t{u32At(bytes, p + 1)} + 4;
  return expected == length;
}

std::string directoryOfFile(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void closedFile() {
  throw std::system_error(EBADF, std::generic_category(), "The box file is closed");
}

void logWarning(const std::string& message) { LogService::instance().w("[Kest] " + message); }

}  // namespace

BufferedFileReader::BufferedFileReader(FileIo& io, int fd, size_t bufferSize)
    : m_io(io), m_fd(fd), m_buffer(bufferSize) {}

size_t BufferedFileReader::loadBytes(size_t count) {
  const size_t r = remaining();
  if (r >= count) return r;
  if (m_buffer.size() < count) {
    Bytes bigger(count);
    std::memcpy(bigger.data(), m_buffer.data() + m_bufferOffset, r);
    m_buffer = std::move(bigger);
  } else {
    std::memmove(m_buffer.data(), m_buffer.data() + m_bufferOffset, r);
  }
  m_bufferOffset = 0;
  const size_t n = m_io.read(m_fd, m_buffer.data() + r, m_buffer.size() - r, m_fileOffset);
  m_limit = r + n;
  m_fileOffset += n;
  return m_limit;
}

void BufferedFileReader::skip(uint64_t count) {
  if (count <= remaining()) {
    m_bufferOffset += static_cast<size_t>(count);
    return;
  }
  m_fileOffset += count - remaining();
  m_bufferOffset = m_limit = 0;
}

ByteView BufferedFileReader::viewBytes(size_t count) {
  ByteView view(m_buffer.data() + m_bufferOffset, std::min(count, remaining()));
  m_bufferOffset += view.size();
  return view;
}

void BufferedFileWriter::write(ByteView bytes) {
  m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
  if (m_pending.size() >= kMaxBufferSize) flush();
}

void BufferedFileWriter::flush() {
  if (m_pending.empty()) return;
  m_io.write(m_fd, m_pending.data(), m_pending.size(), m_fileOffset);
  m_fileOffset += m_pending.size();
  m_pending.clear();
}

StorageBackendVm::StorageBackendVm(FileIo& io, std::string dataPath, std::string lockPath,
                                   bool crashRecovery, std::shared_ptr<KestAesCipher> cipher)
    : m_io(io),
      m_dataPath(std::move(dataPath)),
      m_lockPath(std::move(lockPath)),
      m_crashRecovery(crashRecovery),
      m_cipher(std::move(cipher)) {}

StorageBackendVm::~StorageBackendVm() {
  // Only a backend that was never closed gets here with handles; the lock goes with them and a
  // stale lock file does not stop a later open.
  try {
    if (m_dataFd >= 0) m_io.close(m_dataFd);
    if (m_lockFd >= 0) m_io.close(m_lockFd);
  } catch (const std::exception&) {
  }
}

std::string StorageBackendVm::compactionPath() const {
  return m_dataPath.substr(0, m_dataPath.size() - 5) + ".kestc";
}

int StorageBackendVm::dataFd() const {
  if (m_dataFd < 0) closedFile();
  return m_dataFd;
}

int StorageBackendVm::acquireLock(FileIo& io, const std::string& lockPath) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = io.open(lockPath, FileIo::Mode::readWriteTruncate);
    bool locked = false;
    try {
      locked = io.tryLock(fd);
      if (locked && io.isSameFile(fd, lockPath)) return fd;
    } catch (...) {
      io.close(fd);
      throw;
    }
    io.close(fd);
    if (!locked) {
      throw std::system_error(EWOULDBLOCK, std::generic_category(),
                              "The box is open in another process; cannot lock " + lockPath);
    }
    // The holder deleted the lock file between our open and our lock: lock the new one.
  }
  throw std::system_error(EAGAIN, std::generic_category(), "Cannot lock " + lockPath);
}

void StorageBackendVm::lock() {
  if (m_lockFd < 0) m_lockFd = acquireLock(m_io, m_lockPath);
}

void StorageBackendVm::open() {
  m_dataFd = m_io.open(m_dataPath, FileIo::Mode::readWriteCreate);
  m_writeOffset = m_io.size(m_dataFd);
}

void StorageBackendVm::initialize(TypeRegistryImpl& registry, Keystore& keystore) {
  if (!m_registry) m_registry = &registry;
  lock();
  const int fd = dataFd();
  // Read into memory the box owns and parsed there: every value is the index's own (enciphered
  // ones deciphered now), so nothing read later depends on the file, whatever happens to it
  // after the open. Only a damaged file is read whole, for the checks below.
  const int64_t damaged = FrameHelper::framesFromFile(m_io, fd, keystore, registry, m_cipher.get());
  if (damaged < 0) return;
  const FrameHelper::FileBytes file = FrameHelper::readFile(m_io, fd);
  const ByteView bytes = file.view();
  const uint32_t seed = m_cipher ? m_cipher->keyCrc() : 0;
  const auto at = static_cast<size_t>(damaged);
  const size_t left = bytes.size() - at;
  // Torn: the frame's length field, or the length it gives, runs past the end of the file; a
  // write stopped part-way leaves exactly that. A complete first frame that fails its CRC is a
  // wrong key as likely as damage, and is never cut; nor is a first frame whose header is not
  // one this backend writes.
  const bool torn = left < 4 || u32At(bytes, at) > left;
  bool cut;
  if (at == 0 && (!torn || !plausibleFrameStart(bytes, at))) {
    cut = false;
  } else if (torn && !m_cipher && left >= 4 &&
             lengthConfirmedByValue(bytes, at, u32At(bytes, at))) {
    cut = true;
  } else {
    cut = !validFramesFollow(bytes, at, seed) && !validFramesChainToATornEnd(bytes, at, seed);
  }
  if (cut) {
    std::cout << "Recovering corrupted box." << std::endl;
    logWarning("Damaged tail of " + m_dataPath + " cut off at byte " + std::to_string(at) +
               " of " + std::to_string(bytes.size()));
    m_io.truncate(fd, at);
    m_writeOffset = at;
    return;
  }
  LogService::instance().e(
      "[Kest] " + m_dataPath + " is damaged at byte " + std::to_string(at) +
      (at == 0 && !torn ? " (or opened with the wrong key)" : ", good frames follow") +
      "; the file is left untouched");
  throw KestError(kCorrupted);
}

void StorageBackendVm::encodeFrames(std::span<const FramePtr> frames, BinaryWriterImpl& writer) {
  dataFd();
  if (!m_registry) throw StateError("The box file backend is not initialized.");
  for (const auto& f : frames) f->length = static_cast<int64_t>(writer.writeFrame(*f, m_cipher.get()));
}

void StorageBackendVm::appendEncoded(std::span<const FramePtr> frames,
                                     const BinaryWriterImpl& writer) {
  const int fd = dataFd();
  const ByteView bytes = writer.toBytes();
  try {
    m_io.write(fd, bytes.data(), bytes.size(), m_writeOffset);
  } catch (...) {
    // Part of the batch may have reached the file; cut it off so that the file ends with the
    // last good frame and the next append starts clean.
    try {
      m_io.truncate(fd, m_writeOffset);
    } catch (const std::exception& e) {
      logWarning("Cannot cut " + m_dataPath + " back after a failed write: " + e.what());
    }
    throw;
  }
  for (const auto& f : frames) {
    f->offset = static_cast<int64_t>(m_writeOffset);
    m_writeOffset += static_cast<uint64_t>(*f->length);
  }
}

void StorageBackendVm::compact(const std::vector<FramePtr>& frames) {
  if (m_compactionScheduled) return;
  m_compactionScheduled = true;
  std::vector<FramePtr> sorted;
  int compactFd = -1;
  try {
    const int fd = dataFd();
    BufferedFileReader reader(m_io, fd);
    compactFd = m_io.open(compactionPath(), FileIo::Mode::writeTruncate);
    BufferedFileWriter writer(m_io, compactFd);
    sorted = frames;
    std::sort(sorted.begin(), sorted.end(),
              [](const FramePtr& a, const FramePtr& b) { return a->offset < b->offset; });
    for (const auto& f : sorted) {
      if (f->offset == -1) continue;  // not in the file yet
      const auto offset = static_cast<uint64_t>(f->offset);
      const auto length = static_cast<size_t>(f->length.value_or(0));
      if (offset < reader.position()) throw KestError("Could not compact box: Unexpected EOF.");
      reader.skip(offset - reader.position());
      if (reader.remaining() < length && reader.loadBytes(length) < length) {
        throw KestError("Could not compact box: Unexpected EOF.");
      }
      writer.write(reader.viewBytes(length));
    }
    writer.flush();
    // The copy must be on the device before it can replace the data file.
    m_io.sync(compactFd);
    const int done = compactFd;
    compactFd = -1;
    m_io.close(done);
    m_io.rename(compactionPath(), m_dataPath);
  } catch (...) {
    if (compactFd >= 0) {
      try {
        m_io.close(compactFd);
      } catch (const std::exception&) {
      }
    }
    m_compactionScheduled = false;
    throw;
  }
  // The data file is the compacted one from here on: switch handles and offsets before
  // anything else can fail.
  const int old = m_dataFd;
  m_dataFd = -1;
  try {
    m_io.close(old);
  } catch (const std::exception& e) {
    logWarning("Cannot close the replaced " + m_dataPath + ": " + e.what());
  }
  m_compactionScheduled = false;
  open();
  int64_t sum = 0;
  for (const auto& f : sorted) {
    if (f->offset == -1) continue;
    f->offset = sum;
    sum += f->length.value_or(0);
  }
  m_io.syncDirectory(directoryOfFile(m_dataPath));
}

void StorageBackendVm::clear() {
  const int fd = dataFd();
  m_io.truncate(fd, 0);
  m_writeOffset = 0;
}

void StorageBackendVm::flush() { m_io.sync(dataFd()); }

void StorageBackendVm::releaseLock() {
  if (m_lockFd < 0) return;
  const int fd = m_lockFd;
  m_lockFd = -1;
  // Deleted while still locked: whoever opens the path later makes a fresh file, and whoever
  // opened the old one sees that it is gone once it has the lock.
  try {
    m_io.remove(m_lockPath);
  } catch (...) {
    m_io.close(fd);
    throw;
  }
  m_io.close(fd);
}

void StorageBackendVm::close() {
  if (m_dataFd >= 0) {
    const int fd = m_dataFd;
    m_dataFd = -1;
    m_io.close(fd);
  }
  releaseLock();
}

void StorageBackendVm::deleteFromDisk() {
  if (m_dataFd >= 0) {
    const int fd = m_dataFd;
    m_dataFd = -1;
    m_io.close(fd);
  }
  // A backend closed earlier takes the lock again: the files may be another process's by now.
  lock();
  m_io.remove(m_dataPath);
  m_io.remove(compactionPath());
  releaseLock();
}

BackendManager::BackendManager(FileIo& io) : m_io(io) {}

std::shared_ptr<BackendManager> BackendManager::select() {
  return std::make_shared<BackendManager>(FileIo::standard());
}

std::string BackendManager::directoryOf(const std::optional<std::string>& path) const {
  if (!path) throw ArgumentError("Must not be null", "path");
  std::string dir = *path;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

std::shared_ptr<StorageBackendVm> BackendManager::open(const std::string& name,
                                                       const std::optional<std::string>& path,
                                                       bool crashRecovery,
                                                       std::shared_ptr<KestAesCipher> cipher) {
  if (!path) throw KestError("You need to initialize Kest or provide a path to store the box.");
  const std::string dir = directoryOf(path);
  if (!m_io.exists(dir)) m_io.createDirectories(dir);
  const std::string base = dir + m_delimiter + name;
  auto backend = std::make_shared<StorageBackendVm>(m_io, base + ".kest", base + ".lock",
                                                    crashRecovery, std::move(cipher));
  // The lock comes first: the clean-up below must not touch the files of a box that another
  // process has open (its compaction file, say).
  backend->lock();
  try {
    findKestFileAndCleanUp(name, dir);
    backend->open();
  } catch (...) {
    backend->close();
    throw;
  }
  return backend;
}

std::string BackendManager::findKestFileAndCleanUp(const std::string& name,
                                                   const std::string& directory) {
  const std::string base = directory + m_delimiter + name;
  const std::string data = base + ".kest";
  const std::string compaction = base + ".kestc";
  if (m_io.exists(data)) {
    m_io.remove(compaction);  // a compaction that did not finish
    return data;
  }
  if (m_io.exists(compaction)) {
    std::cout << "Restoring compacted file." << std::endl;
    m_io.rename(compaction, data);
  } else {
    m_io.close(m_io.open(data, FileIo::Mode::readWriteCreate));
  }
  // The new name must survive a crash as surely as the frames written under it.
  m_io.syncDirectory(directory);
  return data;
}

void BackendManager::deleteBox(const std::string& name, const std::optional<std::string>& path) {
  const std::string base = directoryOf(path) + m_delimiter + name;
  const std::string data = base + ".kest", compaction = base + ".kestc", lock = base + ".lock";
  if (!m_io.exists(data) && !m_io.exists(compaction) && !m_io.exists(lock)) return;
  // Under the box's lock, so that the files of a box open in another process stay.
  const int fd = StorageBackendVm::acquireLock(m_io, lock);
  try {
    m_io.remove(data);
    m_io.remove(compaction);
    m_io.remove(lock);
  } catch (...) {
    m_io.close(fd);
    throw;
  }
  m_io.close(fd);
}

bool BackendManager::boxExists(const std::string& name, const std::optional<std::string>& path) {
  const std::string base = directoryOf(path) + m_delimiter + name;
  return m_io.exists(base + ".kest") || m_io.exists(base + ".kestc") ||
         m_io.exists(base + ".lock");
}

}  // namespace varnel::kest
