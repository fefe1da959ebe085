#include "base/progress_line.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace dashlift {

ProgressLine::ProgressLine(bool wanted) : on_(wanted && ::isatty(STDERR_FILENO) == 1) {}

void ProgressLine::Show(std::string_view text) {
  if (!on_) return;
  const std::string line = "\r" + std::string(text);
  std::lock_guard<std::mutex> lock(mu_);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace dashlift
