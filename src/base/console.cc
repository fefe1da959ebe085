#include "base/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "base/quote.h"
#include "base/secrets.h"

namespace dashlift {
namespace {

// One descriptor's writer. Text is held until a line is complete, so a
// secret printed in pieces is still found whole; a flush sends the rest.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd) {}

  void Write(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.append(data, n);
    const size_t nl = pending_.rfind('\n');
    if (nl == std::string::npos) return;
    Emit(pending_.substr(0, nl + 1), true);
    pending_.erase(0, nl + 1);
  }

  // A document: after what is pending, its bytes as they are.
  void WriteDocument(std::string_view doc) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_.empty()) {
      Emit(pending_, true);
      pending_.clear();
    }
    Emit(doc, false);
  }

  void Flush() {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.empty()) return;
    Emit(pending_, true);
    pending_.clear();
  }

  void Fail(int err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_ == 0) err_ = err;
  }

  int error() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  // Messages carry names and titles from the inputs: escaped, a control
  // sequence in them cannot act on the terminal or forge a line.
  void Emit(std::string_view raw, bool escape) {
    if (err_ != 0) return;  // the reader already lost output; say so once
    const std::string text = escape ? EscapeControls(Redact(raw)) : Redact(raw);
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = n < 0 ? errno : EIO;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }

  const int fd_;
  std::mutex mu_;
  std::string pending_;
  int err_ = 0;
};

class SinkBuf : public std::streambuf {
 public:
  explicit SinkBuf(Sink* sink) : sink_(sink) {}
  Sink* sink() const { return sink_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    sink_->Write(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    sink_->Write(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    sink_->Flush();
    return 0;
  }

 private:
  Sink* sink_;
};

Sink& Out() {
  static Sink* s = new Sink(STDOUT_FILENO);
  return *s;
}
Sink& Err() {
  static Sink* s = new Sink(STDERR_FILENO);
  return *s;
}

std::FILE* g_messages_err = nullptr;

ssize_t CookieWrite(void* cookie, const char* buf, size_t size) {
  static_cast<Sink*>(cookie)->Write(buf, size);
  return static_cast<ssize_t>(size);
}

// Keeps fd taken: open on /dev/null when it is closed. Returns whether it
// was closed.
bool HoldOpen(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (null >= 0 && null != fd) {
    ::dup2(null, fd);
    ::close(null);
  }
  return true;
}

}  // namespace

void InstallConsole() {
  HoldOpen(STDIN_FILENO);
  if (HoldOpen(STDOUT_FILENO)) Out().Fail(EBADF);
  HoldOpen(STDERR_FILENO);

  // Never destroyed: the streams flush once more at exit.
  static SinkBuf* out_buf = new SinkBuf(&Out());
  static SinkBuf* err_buf = new SinkBuf(&Err());
  std::cout.rdbuf(out_buf);
  std::cerr.rdbuf(err_buf);

  // C-level writers (the AI warning lines) share the same sink, unbuffered
  // so their order among the stream's lines is kept.
  cookie_io_functions_t io{};
  io.write = CookieWrite;
  if (std::FILE* f = ::fopencookie(&Out(), "w", io)) {
    std::setvbuf(f, nullptr, _IONBF, 0);
    stdout = f;
  }
  // The C stderr stays the descriptor itself, for the progress lines' own
  // control sequences.
  if (std::FILE* f = ::fopencookie(&Err(), "w", io)) {
    std::setvbuf(f, nullptr, _IONBF, 0);
    g_messages_err = f;
  }
}

std::FILE* MessagesStderr() { return g_messages_err != nullptr ? g_messages_err : stderr; }

void WriteDocument(std::ostream& out, std::string_view doc) {
  if (auto* buf = dynamic_cast<SinkBuf*>(out.rdbuf())) {
    out.flush();
    buf->sink()->WriteDocument(doc);
    return;
  }
  out << doc;
}

Status FinishConsole() {
  std::fflush(stdout);
  Out().Flush();
  Err().Flush();
  if (const int err = Out().error(); err != 0) {
    return Status::Error(std::string("writing standard output: ") + std::strerror(err));
  }
  return Status();
}

}  // namespace dashlift
