/*
 * Runs promtool as a child process over expression tests and turns its printed output back into
 * failures keyed by check index. One test file goes through a temporary folder, a spawned process
 * and a parse of the text. Several files are packed into batches that worker threads draw from a
 * shared counter, and each failure is then mapped from its number in the batch to its file and the
 * number there. A batch whose output cannot be split by file is run again one file at a time. The
 * threads share the result vector without a lock, since each file belongs to one batch.
 */
#include "run/promtool_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/files.h"

extern char** environ;

namespace dashlift::run {

namespace fs = std::filesystem;

std::string findPromtool() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  // An empty entry between colons stands for the current directory: "/usr/bin::/opt" tries
  // /usr/bin, then ".", then /opt. The first match wins.
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const fs::path p = fs::path(dir.empty() ? "." : dir) / "promtool";
    std::error_code ec;
    // The error_code form keeps a missing PATH folder from throwing. A directory named promtool
    // can pass the X_OK test, so the file type is tested too.
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

StatusOr<int> runCapture(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of children that other threads spawn meanwhile; a stray copy of
  // the write end would hold off end of file here. The copies dup2 makes on 1 and 2 do not carry
  // the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent's write end is closed right after this, before any read: while it is open, the loop
  // below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns its error number instead of setting errno, so rc is what strerror gets.
  if (rc != 0) {
    ::close(fds[0]);
    return Status::Error("running " + argv[0] + ": " + std::strerror(rc));
  }
  char buf[65536];
  // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137, which
  // cannot be mistaken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// promtool test rules over yaml: its exit code, its output in *output.
StatusOr<int> runTestFile(const std::string& yaml, const std::string& promtool, std::string* output) {
  // mkdtemp fills in the X's in place, so this must be a writable array. Each call gets its own
  // folder, which lets batches run side by side.
  char dir[] = "/tmp/dashlift-verify-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    return Status::Error(std::string("creating a temporary folder: ") + std::strerror(errno));
  }
  const std::string file = std::string(dir) + "/verify_test.yaml";
  Status w = WriteFileAtomic(file, yaml);
  StatusOr<int> rc = w.ok() ? runCapture({promtool, "test", "rules", file}, output) : StatusOr<int>(w);
  std::error_code ec;
  // Reached whether or not the write worked. The error goes to ec, so a failed cleanup neither
  // throws nor replaces rc.
  fs::remove_all(dir, ec);
  return rc;
}

// The lines of promtool's output that are neither its header, a verdict,
// nor part of a failure that names its check: an error of a whole group,
// such as series it could not load.
std::string unnamedLines(std::string_view output) {
  // Matches a check number closed by a quote, plain or escaped: # check 12" or # check 12\". It is
  // compiled once and shared by the threads.
  static const RE2 check(R"(# check \d+\\?")");
  std::string out;
  size_t pos = 0;
  while (pos < output.size()) {
    // A last line without a newline ends at output.size(); pos then passes the end and stops the
    // loop.
    size_t eol = output.find('\n', pos);
    if (eol == std::string_view::npos) eol = output.size();
    std::string_view line = output.substr(pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.starts_with("Unit Testing: ") || line == "FAILED:" || line == "SUCCESS" ||
        line.starts_with("exp:") || line.starts_with("got:") || RE2::PartialMatch(line, check)) {
      continue;
    }
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

bool allNamed(std::string_view output) { return unnamedLines(output).empty(); }

}  // namespace

StatusOr<std::map<size_t, verify::Failure>> runExprTests(const verify::TestFile& tests,
                                                         const std::string& promtool) {
  std::map<size_t, verify::Failure> failed;
  if (tests.yaml.empty()) return failed;
  std::string output;
  StatusOr<int> rc = runTestFile(tests.yaml, promtool, &output);
  if (!rc.ok()) return rc.status();
  // Numbers outside tests.checks are dropped, and a later failure of the same check replaces the
  // earlier one.
  for (verify::Failure& f : verify::ReadPromtoolFailures(output)) {
    if (f.check < tests.checks.size()) failed[f.check] = std::move(f);
  }
  if (*rc == 0) return failed;
  // A group that failed as a whole (its series did not load) names none of
  // its checks: none of them was evaluated, so the file fails, whatever
  // other checks promtool did report.
  std::string unnamed = unnamedLines(output);
  // A nonzero exit with no failure read is an error too, and the whole output then serves as its
  // message.
  if (!unnamed.empty() || failed.empty()) {
    if (unnamed.empty()) unnamed = output;
    constexpr size_t kShown = 400;
    if (unnamed.size() > kShown) {
      // Steps back over UTF-8 continuation bytes so no character is split: if byte 400 is the
      // second byte of a character, the cut moves to 399.
      size_t cut = kShown;
      while (cut > 0 && (static_cast<unsigned char>(unnamed[cut]) & 0xC0) == 0x80) --cut;
      unnamed = unnamed.substr(0, cut) + " ...";
    }
    return Status::Error("promtool test rules failed: " + unnamed);
  }
  return failed;
}

}  // namespace dashlift::run

namespace dashlift::run {

std::vector<StatusOr<std::map<size_t, verify::Failure>>> runExprTestsTogether(
    const std::vector<const verify::TestFile*>& files, const std::string& promtool, int jobs) {
  // One slot per input file, in order. Files without tests keep their empty map, meaning no
  // failures.
  std::vector<StatusOr<std::map<size_t, verify::Failure>>> out(files.size(),
                                                               std::map<size_t, verify::Failure>());
  // The files with tests in jobs batches of about the same work, the
  // largest first; a batch keeps the files' order.
  std::vector<size_t> order;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i]->tests.empty()) order.push_back(i);
  }
  auto weight = [&](size_t i) {
    size_t w = 0;
    // The fixed 8 gives even a test with an empty series some weight; a series of size 4 makes 12.
    for (const verify::ExprTest& t : files[i]->tests) w += 8 + t.series.size();
    return w;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weight(a) > weight(b); });
  // No batch so large that promtool's memory grows with the whole fleet.
  constexpr size_t kBatchWeight = 100000;
  size_t total = 0;
  for (size_t i : order) total += weight(i);
  const size_t workers = std::min(order.size(), static_cast<size_t>(std::max(jobs, 1)));
  // At least one batch per worker, more when the total weight asks for it, and no more than there
  // are files. With 10 files, 2 workers and a total of 250000, the weight asks for 3 batches, so n
  // is 3. With nothing to run, n is 0 and the loops below do nothing.
  const size_t n = std::min(order.size(), std::max(workers, (total + kBatchWeight - 1) / kBatchWeight));
  std::vector<std::vector<size_t>> batches(n);
  std::vector<size_t> load(n, 0);
  for (size_t i : order) {
    // The next heaviest file joins the lightest batch so far: weights 50, 30 and 20 over two
    // batches give 50 and 30+20.
    const size_t b = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    batches[b].push_back(i);
    load[b] += weight(i);
  }
  auto run = [&](std::vector<size_t>& batch) {
    // The offsets below are built in this same order, the one in which the files are packed.
    std::sort(batch.begin(), batch.end());
    std::vector<const verify::TestFile*> these;
    std::vector<size_t> offsets;  // the first check number of each file
    size_t offset = 0;
    for (size_t i : batch) {
      these.push_back(files[i]);
      offsets.push_back(offset);
      offset += files[i]->checks.size();
    }
    std::string output;
    StatusOr<int> rc = runTestFile(verify::PackExprTests(these), promtool, &output);
    if (!rc.ok()) {
      for (size_t i : batch) out[i] = rc.status();
      return;
    }
    std::vector<verify::Failure> failures = verify::ReadPromtoolFailures(output);
    // Such output cannot be pinned to one file, so each file is run alone and a refused one spoils
    // only its own result.
    if (*rc != 0 && (failures.empty() || !allNamed(output))) {
      for (size_t i : batch) out[i] = runExprTests(*files[i], promtool);
      return;
    }
    for (verify::Failure& f : failures) {
      if (f.check >= offset) continue;
      // The file is the last one whose offset is not above the check. With 3, 2 and 4 checks the
      // offsets are 0, 3 and 5; check 4 finds index 2, so k is 1 and local is 1. A file without
      // checks shares the next one's offset and is passed over.
      const size_t k = static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.end(), f.check) -
                                           offsets.begin()) - 1;
      const size_t local = f.check - offsets[k];
      // An error's line names the check as the file alone would.
      const std::string global = "# check " + std::to_string(f.check);
      for (size_t at = f.got.find(global); at != std::string::npos; at = f.got.find(global, at + 1)) {
        const size_t end = at + global.size();
        // A further digit means a longer number, such as # check 12 when looking for # check 1.
        if (end < f.got.size() && f.got[end] >= '0' && f.got[end] <= '9') continue;
        f.got.replace(at, global.size(), "# check " + std::to_string(local));
      }
      f.check = local;
      (*out[batch[k]])[local] = std::move(f);
    }
  };
  std::atomic<size_t> next{0};
  auto work = [&]() {
    // The atomic counter hands every batch to exactly one thread.
    for (size_t b = next++; b < n; b = next++) run(batches[b]);
  };
  std::vector<std::thread> pool;
  // The calling thread works too, so one fewer is started. All are joined before the return, as
  // they hold references to locals.
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return out;
}

}  // namespace dashlift::run
