#pragma once
// The box file backend: one data file of frames appended back to back, a lock file that holds
// the box's exclusive lock while it is open, and a compaction file that shadows the data file
// while it is rewritten. All file work is synchronous, so the tasks of a box run one at a time
// in call order by construction.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "kest/frame.h"

namespace varnel::kest {

class BinaryWriterImpl;
class FileIo;
class KestAesCipher;
class Keystore;
class TypeRegistryImpl;

// The engine's own backend interface (not the app's key-value interface of the same name).
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual bool supportsCompaction() const = 0;
  virtual std::string path() const = 0;
  // Reads the whole file into the keystore.
  virtual void initialize(TypeRegistryImpl& registry, Keystore& keystore) = 0;
  // Appending frames in one write, in two steps, so that the encoding can happen before the
  // index takes the frames: encodeFrames puts them into `writer` and sets each frame's length;
  // appendEncoded writes those bytes and, after the write, sets each frame's offset.
  virtual void encodeFrames(std::span<const FramePtr> frames, BinaryWriterImpl& writer) = 0;
  virtual void appendEncoded(std::span<const FramePtr> frames, const BinaryWriterImpl& writer) = 0;
  // Rewrites the file with the given frames only, copied byte for byte.
  virtual void compact(const std::vector<FramePtr>& frames) = 0;
  virtual void clear() = 0;
  virtual void flush() = 0;
  virtual void close() = 0;
  virtual void deleteFromDisk() = 0;
};

// Reads a file forward through one buffer; compaction uses it to copy frames by offset.
class BufferedFileReader {
 public:
  static constexpr size_t kDefaultBufferSize = 64000;
  BufferedFileReader(FileIo& io, int fd, size_t bufferSize = kDefaultBufferSize);

  size_t remaining() const { return m_limit - m_bufferOffset; }
  uint64_t position() const { return m_fileOffset - remaining(); }
  // Makes at least `count` bytes available when the file has them; returns how many are.
  size_t loadBytes(size_t count);
  // Moves forward; past the buffer it continues in the file without reading the gap.
  void skip(uint64_t count);
  // The next `count` buffered bytes, without copying; valid until the next load.
  ByteView viewBytes(size_t count);

 private:
  FileIo& m_io;
  int m_fd;
  Bytes m_buffer;
  size_t m_limit = 0;
  size_t m_bufferOffset = 0;
  uint64_t m_fileOffset = 0;
};

// Collects bytes and writes them out in chunks of at least 64,000 bytes.
class BufferedFileWriter {
 public:
  static constexpr size_t kMaxBufferSize = 64000;
  BufferedFileWriter(FileIo& io, int fd) : m_io(io), m_fd(fd) {}
  void write(ByteView bytes);
  void flush();

 private:
  FileIo& m_io;
  int m_fd;
  Bytes m_pending;
  uint64_t m_fileOffset = 0;
};

class StorageBackendVm final : public StorageBackend {
 public:
  StorageBackendVm(FileIo& io, std::string dataPath, std::string lockPath, bool crashRecovery,
                   std::shared_ptr<KestAesCipher> cipher);
  ~StorageBackendVm() override;
  StorageBackendVm(const StorageBackendVm&) = delete;
  StorageBackendVm& operator=(const StorageBackendVm&) = delete;

  // Takes the exclusive lock without waiting; std::system_error when another process holds it.
  void lock();
  // Opens the data file for reading and writing; the write offset becomes its length.
  void open();

  bool supportsCompaction() const override { return true; }
  std::string path() const override { return m_dataPath; }
  std::string compactionPath() const;
  uint64_t writeOffset() const { return m_writeOffset; }
  bool holdsLock() const { return m_lockFd >= 0; }
  bool crashRecovery() const { return m_crashRecovery; }

  // A damaged tail (a torn final append: the last frame runs past the end or fails its CRC) is
  // cut off and logged, whatever its size, unless real frames follow it: an offset after the
  // damage from which frames chain by their lengths exactly to the end of the file, each with
  // its CRC. That, or a complete first frame failing its CRC (a wrong key looks the same),
  // refuses the open with "Wrong checksum in kest file. Box may be corrupted." and leaves the
  // file as it is. A first frame torn by the end of the file is cut like any other: the box
  // opens empty.
  void initialize(TypeRegistryImpl& registry, Keystore& keystore) override;
  void encodeFrames(std::span<const FramePtr> frames, BinaryWriterImpl& writer) override;
  // A failed write cuts the file back to the write offset and rethrows.
  void appendEncoded(std::span<const FramePtr> frames, const BinaryWriterImpl& writer) override;
  // The compaction file is synced before it replaces the data file, the directory after. On
  // failure the data file is untouched and compaction may be tried again.
  void compact(const std::vector<FramePtr>& frames) override;
  void clear() override;
  void flush() override;
  // Closes the handles; the lock file is deleted only by the holder of the lock.
  void close() override;
  // Closes and deletes the data, compaction and lock files.
  void deleteFromDisk() override;

  // Takes the lock of `lockPath` (a fresh lock file if its holder deleted it meanwhile) and
  // returns its descriptor.
  static int acquireLock(FileIo& io, const std::string& lockPath);

 private:
  int dataFd() const;
  void releaseLock();

  FileIo& m_io;
  std::string m_dataPath;
  std::string m_lockPath;
  bool m_crashRecovery;
  std::shared_ptr<KestAesCipher> m_cipher;
  TypeRegistryImpl* m_registry = nullptr;
  int m_dataFd = -1;
  int m_lockFd = -1;
  uint64_t m_writeOffset = 0;
  bool m_compactionScheduled = false;
};

// Finds and names the files of boxes in a directory.
class BackendManager {
 public:
  explicit BackendManager(FileIo& io);
  static std::shared_ptr<BackendManager> select();

  // The box's backend with its lock held and its data file open, not yet initialised.
  std::shared_ptr<StorageBackendVm> open(const std::string& name,
                                         const std::optional<std::string>& path,
                                         bool crashRecovery,
                                         std::shared_ptr<KestAesCipher> cipher);
  // The data file to use after tidying up after an unfinished compaction (created when
  // missing).
  std::string findKestFileAndCleanUp(const std::string& name, const std::string& directory);
  // Deletes the data, compaction and lock files that exist, under the box's lock.
  void deleteBox(const std::string& name, const std::optional<std::string>& path);
  bool boxExists(const std::string& name, const std::optional<std::string>& path);

  const std::string& delimiter() const { return m_delimiter; }

 private:
  std::string directoryOf(const std::optional<std::string>& path) const;

  FileIo& m_io;
  std::string m_delimiter = "/";
};

}  // namespace varnel::kest
