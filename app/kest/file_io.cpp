/*
 * Thin wrappers turn POSIX calls into methods that either finish their work or throw with the
 * errno of the failed call. They keep no state between calls: the caller owns each descriptor from
 * open to close and passes the offset with every read and write, so the descriptor's own file
 * position plays no part. Expected outcomes, such as a missing file or a lock held elsewhere, come
 * back as false instead of an exception.
 */
#include "kest/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace varnel::kest {
namespace {

// Takes the cause from errno, so nothing that may overwrite errno can come between the failed call
// and this one.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string fdName(int fd) { return "file descriptor " + std::to_string(fd); }

}  // namespace

int FileIo::open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::readWrite:
      flags |= O_RDWR;
      break;
    case Mode::readWriteCreate:
      flags |= O_RDWR | O_CREAT;
      break;
    case Mode::writeTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::readWriteTruncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  int fd;
  do {
    // Box contents are the user's alone, whatever the process's umask allows.
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("Cannot open file " + path);
  return fd;
}

void FileIo::close(int fd) {
  // Linux releases the descriptor even when close reports an error; retrying would be wrong.
  if (::close(fd) != 0 && errno != EINTR) fail("Cannot close " + fdName(fd));
}

// pread may return less than asked, so the loop goes on from `done` until a return of 0 marks the
// end of the file. With count 100 and 60 bytes left, it reads 60, then 0, and returns 60.
size_t FileIo::read(int fd, uint8_t* data, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, data + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot read " + fdName(fd));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void FileIo::write(int fd, const uint8_t* data, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd, data + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write " + fdName(fd));
    }
    done += static_cast<size_t>(n);
  }
}

// A length beyond the current end extends the file with zero bytes.
void FileIo::truncate(int fd, uint64_t length) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(length));
  } while (r != 0 && errno == EINTR);
  if (r != 0) fail("Cannot truncate " + fdName(fd));
}

void FileIo::sync(int fd) {
  if (::fsync(fd) != 0) fail("Cannot flush " + fdName(fd));
}

uint64_t FileIo::size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("Cannot stat " + fdName(fd));
  return static_cast<uint64_t>(st.st_size);
}

// flock ties the lock to the open file description, so a second open of the same file conflicts
// even within one process, and closing the last descriptor of that description releases it.
bool FileIo::tryLock(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  fail("Cannot lock " + fdName(fd));
}

bool FileIo::isSameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0) fail("Cannot stat " + fdName(fd));
  if (::stat(path.c_str(), &b) != 0) {
    if (errno == ENOENT) return false;
    fail("Cannot stat " + path);
  }
  // Inode numbers are unique only within one device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool FileIo::exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is not a directory, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail("Cannot stat " + path);
}

bool FileIo::remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  fail("Cannot delete " + path);
}

// An existing file at `to` is replaced in one step; the change survives a power loss for certain
// only after syncDirectory.
void FileIo::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("Cannot rename " + from + " to " + to);
}

void FileIo::syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("Cannot open directory " + directory);
  const int r = ::fsync(fd);
  // close may overwrite errno, which fail still needs for the fsync error.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (r != 0) fail("Cannot flush directory " + directory);
}

void FileIo::createDirectories(const std::string& directory) {
  // Every folder made here holds boxes of one user: private from the start, parents included,
  // rather than tightened after a window in which others could open them.
  std::filesystem::path done;
  // For "/a/b" the parts are "/", "a" and "b", so mkdir runs on "/a" and then "/a/b".
  for (const auto& part : std::filesystem::path(directory)) {
    done /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(done.c_str(), 0700) == 0) continue;
    // A folder that is already there, perhaps just made by another process, is accepted with its
    // permissions unchanged; a plain file of that name is an error.
    if (errno == EEXIST && std::filesystem::is_directory(done)) continue;
    fail("Cannot create directory " + directory);
  }
}

FileIo& FileIo::standard() {
  static FileIo io;
  return io;
}

}  // namespace varnel::kest
