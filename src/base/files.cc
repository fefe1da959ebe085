#include "base/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "base/secrets.h"

namespace dashlift {
namespace {

// NAME_MAX of the common file systems, and what ".tmp" and six digits add.
constexpr size_t kMaxFileName = 255;
constexpr size_t kTmpSuffixBytes = 10;

Status SysError(std::string_view op, const std::string& path, int err) {
  return Status::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

Status WriteDirect(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", path, errno);
  Status s = WriteAll(fd, data, path);
  if (::close(fd) != 0 && s.ok()) s = SysError("close", path, errno);
  return s;
}

// Resolves a chain of symlinks so the rename replaces the link's target,
// not the link. A dangling link resolves to the path it names.
std::string FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return current;
    std::string target(buf, static_cast<size_t>(n));
    if (!target.empty() && target[0] != '/') {
      const size_t slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = target;
  }
  return current;
}

}  // namespace

StatusOr<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= max_bytes) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    if (data.size() > max_bytes) {
      ::close(fd);
      return Status::Error("read " + path + ": larger than the " +
                           std::to_string(max_bytes >> 20) + " MiB limit");
    }
    const size_t room = max_bytes - data.size() + 1;  // one byte more tells "too large"
    const ssize_t n = ::read(fd, buf, std::min(sizeof(buf), room));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteFileAtomic(const std::string& path, std::string_view raw) {
  const std::string redacted = Redact(raw);
  const std::string_view data = redacted;
  const std::string target = FollowLinks(path);
  struct stat st;
  mode_t mode = 0644;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return SysError("open", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return WriteDirect(target, data);
    mode = st.st_mode & 07777;
  }

  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary name must fit the file-name limit even when the
  // destination's name is close to it: keep a prefix of the name.
  std::string stem = ".";
  stem.append(base, 0, kMaxFileName - kTmpSuffixBytes - stem.size());
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string suffix = std::to_string(rd() % 1000000);
    suffix.insert(0, 6 - suffix.size(), '0');
    tmp = (slash == std::string::npos ? std::string() : dir) + stem + ".tmp" + suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return SysError("open", path, errno);
  }
  if (fd < 0) return SysError("open", path, EEXIST);

  Status s = WriteAll(fd, data, path);
  if (s.ok() && ::fchmod(fd, mode) != 0) s = SysError("chmod", path, errno);
  if (s.ok() && ::fsync(fd) != 0) s = SysError("sync", path, errno);
  if (::close(fd) != 0 && s.ok()) s = SysError("close", path, errno);
  if (s.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) s = SysError("rename", path, errno);
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

Status WriteOutput(const std::string& dest, std::string_view data, std::ostream& out) {
  if (dest != "-") return WriteFileAtomic(dest, data);
  out << data << "\n";
  return Status();
}

}  // namespace dashlift
