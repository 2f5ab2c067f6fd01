#pragma once
// The file operations of the box file backend, behind one interface so that tests can make a
// write, a sync or a rename fail exactly where they want. Failures throw std::system_error.
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnel::kest {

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
