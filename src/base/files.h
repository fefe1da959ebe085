// Whole-file reading and writing. Errors read like the system's own
// ("open <path>: <reason>"), so callers only add their context in front.
#ifndef DASHLIFT_BASE_FILES_H_
#define DASHLIFT_BASE_FILES_H_

#include <ostream>
#include <string>
#include <string_view>

#include "base/status.h"

namespace dashlift {

// Inputs larger than this are refused unless the caller raises it.
inline constexpr size_t kDefaultMaxInputBytes = size_t{256} << 20;

// Reads the whole file. A directory is an error, and so is a file (or an
// endless device such as /dev/zero) of more than max_bytes:
// "read <path>: larger than the <N> MiB limit"; no more than max_bytes + 1 bytes are read.
StatusOr<std::string> ReadFile(const std::string& path,
                               size_t max_bytes = kDefaultMaxInputBytes);

// Replaces the file at path with data, never leaving it half-written: the
// bytes go to a temporary file in the same folder which is then renamed over
// the destination (a symlink is followed to its target). A destination that
// exists and is not a regular file (a FIFO, a device) is written directly.
// New files get mode 0644. The temporary name stays within 255 bytes.
// Registered secrets are redacted from data (base/secrets.h).
Status WriteFileAtomic(const std::string& path, std::string_view data);

// A command's output document: to out with a final line feed when dest is
// "-", otherwise to the file dest as WriteFileAtomic does.
Status WriteOutput(const std::string& dest, std::string_view data, std::ostream& out);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_FILES_H_
