// Whole-file reading and writing. Errors read like the system's own
// ("open <path>: <reason>"), so callers only add their context in front.
#ifndef DASHLIFT_BASE_FILES_H_
#define DASHLIFT_BASE_FILES_H_

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "base/status.h"

namespace dashlift {

// Inputs larger than this are refused unless the caller raises it.
inline constexpr size_t kDefaultMaxInputBytes = size_t{256} << 20;

// Reads the whole file. A directory is an error, and so is a file (or an
// endless device such as /dev/zero) of more than max_bytes:
// "read <path>: larger than the <N> MiB limit"; no more than max_bytes + 1 bytes are read.
StatusOr<std::string> ReadFile(const std::string& path,
                               size_t max_bytes = kDefaultMaxInputBytes);

// What ReadFile would say about path without reading it, where that can be
// known: an error when it cannot be opened or is a regular file over
// max_bytes; true for a regular file, false for anything else (a pipe or a
// device can only be read to learn its size, and only once).
StatusOr<bool> ProbeFile(const std::string& path, size_t max_bytes = kDefaultMaxInputBytes);

// Replaces the file at path with data, never leaving it half-written: the
// bytes go to a temporary file in the same folder which is then renamed over
// the destination (a symlink is followed to its target). A destination that
// exists and is not a regular file (a FIFO, a device) is written directly.
// New files get mode 0644. The temporary name stays within 255 bytes.
// Registered secrets are redacted from data (base/secrets.h).
Status WriteFileAtomic(const std::string& path, std::string_view data);

// A file written but not yet in place: the bytes sit in a temporary file
// beside the destination until CommitStaged renames it over it. Many writes
// made durable together cost one sync of their file system instead of one
// each. A destination that is not a regular file was written directly and
// has nothing left to do (tmp empty).
struct StagedFile {
  std::string tmp;
  std::string target;
  std::string path;  // as the caller named it, for messages
  uint64_t device = 0;
};

// A staged file written piece by piece: Open, Append as often as needed,
// then Finish gives what CommitStaged puts in place. Dropped unfinished, it
// removes its temporary. Pieces are written as given: a caller holding
// secrets (base/secrets.h) redacts whole texts and uses StageFile instead.
class StagedWriter {
 public:
  static StatusOr<StagedWriter> Open(const std::string& path);
  StagedWriter(StagedWriter&& o) noexcept;
  StagedWriter& operator=(StagedWriter&&) = delete;
  StagedWriter(const StagedWriter&) = delete;
  ~StagedWriter();

  Status Append(std::string_view data);
  StatusOr<StagedFile> Finish();

 private:
  StagedWriter() = default;
  StagedFile file_;
  int fd_ = -1;
  unsigned mode_ = 0644;
};

// The first half of WriteFileAtomic: data (redacted) in a temporary file
// beside path, not synced. Safe from several threads at once.
StatusOr<StagedFile> StageFile(const std::string& path, std::string_view data);

// Makes every staged file durable, one syncfs per file system they are on
// (a file system whose sync fails has its files synced one by one, so the
// error lands on the file it belongs to), then renames each over its
// destination in order. Returns one status per file; a file that failed has
// its temporary removed.
std::vector<Status> CommitStaged(const std::vector<StagedFile>& files);

// Removes a staged file that will not be committed.
void DiscardStaged(const StagedFile& file);

// What path names, so that spellings of one file ("./a.json", a link, a
// hard link) compare equal: "file <dev>:<ino>" of the file, links followed;
// for a file not there yet, "new <dev>:<ino> <name>" of the folder a write
// would create it in (a dangling link followed to the name it gives); ""
// when that folder cannot be found either. dirs (may be null) caches the
// folders looked up, for runs of many files in a few folders.
std::string FileIdentity(const std::string& path,
                         std::map<std::string, std::string>* dirs = nullptr);

// A command's output document: to out with a final line feed when dest is
// "-", otherwise to the file dest as WriteFileAtomic does.
Status WriteOutput(const std::string& dest, std::string_view data, std::ostream& out);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_FILES_H_
