// Captures what code under test writes to a FILE*.
#ifndef DASHLIFT_TESTS_SUPPORT_CAPTURE_H_
#define DASHLIFT_TESTS_SUPPORT_CAPTURE_H_

#include <cstdio>
#include <string>

namespace dashlift::testing {

class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* file() { return f_; }
  // Everything written so far.
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

}  // namespace dashlift::testing

#endif  // DASHLIFT_TESTS_SUPPORT_CAPTURE_H_
