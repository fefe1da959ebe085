/*
 * Starts child processes for tests and gives them scratch folders, corpus paths and ports. Run
 * builds the environment and arguments, forks, then moves stdin, stdout and stderr through three
 * pipes until both outputs end, and reaps the child. RunDashlift goes through it with the
 * developer's settings taken out, and TempDir owns a folder for as long as the object lives.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace dashlift::testing {

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes first, so a name in both unset_env and env ends up set to the value in env.
  for (const auto& name : opts.unset_env) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into env_strings, which must not change from here until execve; argv below works
  // the same way. Both are built before fork so the child has little left to do.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The copies on 0, 1 and 2 stay open. If the child kept the write end of its own stdin, it
    // would never see end of input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end of an output pipe, the reads
  // below would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Feed stdin and drain both outputs together so no pipe can fill up.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (opts.stdin_data.empty()) {
    // With nothing to send, the child sees end of input at once. -1 marks the pipe closed and
    // keeps it out of the poll set.
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_pipe[1]) {
        const ssize_t n = write(in_pipe[1], opts.stdin_data.data() + written,
                                opts.stdin_data.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A failed write, as when the child has exited without reading, ends the feeding but not
        // the reading of its output.
        if (n < 0 || written == opts.stdin_data.size()) {
          close(in_pipe[1]);
          in_pipe[1] = -1;
        }
        continue;
      }
      const ssize_t n = read(p.fd, buf, sizeof(buf));
      std::string& sink = p.fd == out_pipe[0] ? result.out : result.err;
      // A hang-up also sets revents, so a closed pipe gets here, read returns 0 and that stream is
      // done.
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
      } else {
        (p.fd == out_pipe[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

RunResult RunDashlift(const std::vector<std::string>& args, const RunOptions& opts) {
  RunOptions o = opts;
  // Keep the developer's own keys and proxies out of the tests.
  for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                           "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "GEMINI_BASE_URL",
                           "DASHLIFT_GRAFANA_PASSWORD", "http_proxy", "https_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    if (!o.env.count(name)) o.unset_env.push_back(name);
  }
  return Run(DashliftBin(), args, o);
}

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/dashlift-test-XXXXXX";
  // mkdtemp overwrites the six X in place, so it needs the string's own buffer. On failure path_
  // stays empty and the destructor removes nothing.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = File(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string SourceDir() { return DASHLIFT_SOURCE_DIR; }
std::string CorpusDir() { return DASHLIFT_CORPUS_DIR; }
std::string DashliftBin() { return DASHLIFT_BIN; }

bool CorpusRejects(const std::string& name) { return name == "mysql__overview-screenboard.json"; }

std::vector<std::filesystem::path> AcceptedCorpusFiles(const std::string& sub) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  const fs::path dir = fs::path(CorpusDir()) / sub;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json" || CorpusRejects(e.path().filename().string())) continue;
    files.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives tests the same order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname then reads back. The port is not
  // held after close, so a caller must be ready to find it taken.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace dashlift::testing
