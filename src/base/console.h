// Standard output and standard error of the process, as every command sees
// them through std::cout, std::cerr and the C stdout: each text passes
// through Redact before it reaches the descriptor, and every write to
// standard output is checked, so a full disk or a closed descriptor is an
// error of the run instead of silently lost output.
#ifndef DASHLIFT_BASE_CONSOLE_H_
#define DASHLIFT_BASE_CONSOLE_H_

#include "base/status.h"

namespace dashlift {

// Routes std::cout, std::cerr and the C stdout through the redacting,
// checked writers. Descriptors 0-2 that are closed are held open on
// /dev/null, so a file opened later cannot take their number; a closed
// standard output counts as a failed write. Call once, before any output.
void InstallConsole();

// Flushes what is pending. The first failed write to standard output, if
// any: "writing standard output: <reason>".
Status FinishConsole();

}  // namespace dashlift

#endif  // DASHLIFT_BASE_CONSOLE_H_
