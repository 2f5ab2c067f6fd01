#pragma once
// The file operations of the box file backend, behind one interface so that tests can make a
// write, a sync or a rename fail exactly where they want. Failures throw std::system_error.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace varnel::kest {

// The first bytes of a file, mapped read-only; unmapped when the last owner lets go. The file
// must not shrink below them while they are mapped (reading past its end would fault): the
// box's lock keeps other writers out, and the box blanks its mappings before it empties its
// own file.
class MappedFile {
 public:
  MappedFile(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  // Puts zeros in place of the file's bytes, at the same addresses.
  void blank();

  // Maps the pages in on a helper thread, front to back, while the caller reads them from the
  // front: mapping a large file's pages costs about a sixth of reading it in, and that work
  // then overlaps with the reading instead of preceding it. A page the helper has not reached
  // yet is mapped by the read that touches it, as any page of a mapping is. Without a thread to
  // be had, the pages are left to those reads. The file must not shrink meanwhile, as for any
  // read of the mapping.
  void mapInAhead();
  // Stops the helper and waits for it (at most one step of it).
  void stopMappingIn();

 private:
  const uint8_t* m_data;
  size_t m_size;
  std::thread m_mapper;
  std::atomic<bool> m_stop{false};
};

class FileIo {
 public:
  enum class Mode {
    readWrite,         // an existing file, for reading and writing
    readWriteCreate,   // created when missing, kept as it is otherwise
    writeTruncate,     // created or emptied, for writing
    readWriteTruncate  // created or emptied, for reading and writing
  };

  virtual ~FileIo() = default;

  // Descriptors are closed on exec, so that child processes never inherit a box lock. Files it
  // creates are readable and writable by their owner only.
  virtual int open(const std::string& path, Mode mode);
  virtual void close(int fd);
  // Reads up to `count` bytes at `offset`; fewer only at the end of the file.
  virtual size_t read(int fd, uint8_t* data, size_t count, uint64_t offset);
  // Writes all `count` bytes at `offset`, or throws (some of them may have reached the file).
  virtual void write(int fd, const uint8_t* data, size_t count, uint64_t offset);
  virtual void truncate(int fd, uint64_t length);
  virtual void sync(int fd);
  virtual uint64_t size(int fd);
  // The first `size` bytes of the file (not 0), mapped read-only and faulted in; null when it
  // cannot be mapped (the caller reads it instead).
  virtual std::shared_ptr<MappedFile> map(int fd, size_t size);
  // An exclusive whole-file lock taken without waiting; false when another holder has it.
  virtual bool tryLock(int fd);
  // Whether `fd` is still the file that `path` names (a lock file may be deleted and made anew
  // by its holder while another process opens it).
  virtual bool isSameFile(int fd, const std::string& path);

  virtual bool exists(const std::string& path);
  // True when the file existed and was removed.
  virtual bool remove(const std::string& path);
  virtual void rename(const std::string& from, const std::string& to);
  // Makes a rename inside `directory` durable.
  virtual void syncDirectory(const std::string& directory);
  // Creates the folder and its missing parents, each readable by its owner only.
  virtual void createDirectories(const std::string& directory);

  // The process's plain POSIX implementation.
  static FileIo& standard();
};

}  // namespace varnel::kest
