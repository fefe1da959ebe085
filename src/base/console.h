// Standard output and standard error of the process, as every command sees
// them through std::cout, std::cerr and the C stdout: each text passes
// through Redact before it reaches the descriptor, and every write to
// standard output is checked, so a full disk or a closed descriptor is an
// error of the run instead of silently lost output. Messages have their
// control characters escaped (EscapeControls); a document written with
// WriteDocument keeps its bytes.
#ifndef DASHLIFT_BASE_CONSOLE_H_
#define DASHLIFT_BASE_CONSOLE_H_

#include <cstdio>
#include <ostream>
#include <string_view>

#include "base/status.h"

namespace dashlift {

// Routes std::cout, std::cerr and the C stdout through the redacting,
// checked writers. Descriptors 0-2 that are closed are held open on
// /dev/null, so a file opened later cannot take their number; a closed
// standard output counts as a failed write. Call once, before any output.
void InstallConsole();

// A C stream onto standard error's messages, redacted and escaped as
// std::cerr is (the C stderr is left raw for progress lines); stderr until
// InstallConsole ran.
std::FILE* MessagesStderr();

// Writes a document (a file's content, as for "-o -") to out byte for byte:
// on the console it is redacted but not escaped. Any other stream simply
// receives doc.
void WriteDocument(std::ostream& out, std::string_view doc);

// Flushes what is pending. The first failed write to standard output, if
// any: "writing standard output: <reason>".
Status FinishConsole();

}  // namespace dashlift

#endif  // DASHLIFT_BASE_CONSOLE_H_
