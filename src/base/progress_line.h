// One line on standard error, rewritten in place while long work runs.
// Shown only when asked for and standard error is a terminal; safe to use
// from several threads.
#ifndef DASHLIFT_BASE_PROGRESS_LINE_H_
#define DASHLIFT_BASE_PROGRESS_LINE_H_

#include <mutex>
#include <string_view>

namespace dashlift {

class ProgressLine {
 public:
  explicit ProgressLine(bool wanted);
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool On() const { return on_; }
  // Replaces the line with text.
  void Show(std::string_view text);
  // Before anything else goes to the terminal, and at the end.
  void Clear();

 private:
  const bool on_;
  std::mutex mu_;
  bool shown_ = false;
};

}  // namespace dashlift

#endif  // DASHLIFT_BASE_PROGRESS_LINE_H_
