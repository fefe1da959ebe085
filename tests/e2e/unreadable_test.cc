// Folders and files that cannot be read, inside a folder given as input: a
// run names the one that failed (not the folder it was given), -k goes on
// without it, and mapping init reports it, as convert names it, and leaves
// it out. Tests run as
// root, which reads everything: the binary then runs as nobody.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

const char kBoard[] = R"({"title": "b", "widgets": []})";
const char kMonitor[] = R"({"name": "m", "type": "query alert",
  "query": "avg(last_5m):avg:kubernetes.cpu.usage.total{*} > 1",
  "options": {"thresholds": {"critical": 1}}})";

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// An error's own line, without the usage after it.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Runs the binary as a user that the mode bits bind: as itself when not
// root, else as nobody through setpriv. skip says why that cannot be done.
RunResult RunBound(const std::vector<std::string>& args, const std::string& cwd,
                   std::string* skip) {
  if (::geteuid() != 0) return RunDashlift(args, {cwd, {}, {}, ""});
  if (!fs::exists("/usr/bin/setpriv")) {
    *skip = "running as root without setpriv";
    return {};
  }
  std::vector<std::string> full = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   DashliftBin()};
  full.insert(full.end(), args.begin(), args.end());
  RunResult r = Run("/usr/bin/setpriv", full, {cwd, {}, {}, ""});
  if (r.exit_code != 0 && r.out.empty() && Has(r.err, "setpriv:")) *skip = "setpriv: " + r.err;
  return r;
}

// in/ with a.json, a folder t2/ that cannot be read (holding x.json) and
// z.json; everything else open to anyone, so that nobody can write outputs.
class Unreadable {
 public:
  explicit Unreadable(const char* content) {
    fs::create_directories(dir_.File("in/t2"));
    dir_.Write("in/a.json", content);
    dir_.Write("in/t2/x.json", content);
    dir_.Write("in/z.json", content);
    for (const std::string& d : {dir_.path(), dir_.File("in")}) ::chmod(d.c_str(), 0777);
    ::chmod(dir_.File("in/t2").c_str(), 0);
  }
  ~Unreadable() { ::chmod(dir_.File("in/t2").c_str(), 0755); }
  const TempDir& dir() const { return dir_; }
  std::string in(const std::string& name = "") const {
    return name.empty() ? dir_.File("in") : dir_.File("in/" + name);
  }

 private:
  TempDir dir_;
};

// Whether the folder really is closed to the user RunBound runs as.
bool Closed(const Unreadable& u, std::string* skip) {
  RunResult r = RunBound({"--version"}, u.dir().path(), skip);
  if (!skip->empty()) return false;
  if (r.exit_code != 0) {
    *skip = "the binary does not run unprivileged: " + r.err;
    return false;
  }
  if (::geteuid() != 0 && ::access(u.in("t2").c_str(), R_OK) == 0) {
    *skip = "mode bits do not bind this user";
    return false;
  }
  return true;
}

TEST(UnreadableE2E, KeepGoingNamesTheFolderAndGoesOn) {
  const struct {
    const char* command;
    const char* content;
  } cases[] = {{"convert", kBoard}, {"convert-alerts", kMonitor}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Unreadable u(c.content);
    std::string skip;
    if (!Closed(u, &skip)) GTEST_SKIP() << skip;
    RunResult r = RunBound({c.command, "-k", u.in()}, u.dir().path(), &skip);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Has(r.err, u.in("t2") + ": reading input: open " + u.in("t2") +
                               ": Permission denied\n"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "Error: 1 of 3 inputs failed")) << r.err;
    EXPECT_TRUE(Exists(u.in("a_grafana.json")));
    EXPECT_TRUE(Exists(u.in("z_grafana.json")));

    // Without -k the run ends there, naming the same folder, before
    // anything is written.
    fs::remove(u.in("a_grafana.json"));
    fs::remove(u.in("z_grafana.json"));
    RunResult once = RunBound({c.command, u.in()}, u.dir().path(), &skip);
    EXPECT_EQ(once.exit_code, 1);
    EXPECT_EQ(FirstLine(once.err), "Error: " + u.in("t2") + ": reading input: open " + u.in("t2") +
                                       ": Permission denied");
    EXPECT_FALSE(Exists(u.in("a_grafana.json")));
  }
}

TEST(UnreadableE2E, MappingInitReportsAndLeavesOut) {
  Unreadable u(kBoard);
  std::string skip;
  if (!Closed(u, &skip)) GTEST_SKIP() << skip;
  u.dir().Write("in/closed.json", kMonitor);
  ::chmod(u.in("closed.json").c_str(), 0);
  const std::string started = u.dir().File("start.yaml");
  RunResult r = RunBound({"mapping", "init", u.in(), "-o", started}, u.dir().path(), &skip);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The folder is named as convert names it, in path order, and counted.
  EXPECT_EQ(r.err, u.in("closed.json") + ": skipped: reading input: open " +
                       u.in("closed.json") + ": Permission denied\n" + u.in("t2") +
                       ": skipped: reading input: open " + u.in("t2") + ": Permission denied\n");
  EXPECT_TRUE(Has(r.out, "from 2 files (2 skipped)")) << r.out;
  EXPECT_TRUE(Has(Slurp(started), "version: 1")) << Slurp(started);

  // A name that is not there is still an error.
  RunResult missing = RunBound({"mapping", "init", u.in("nosuch.json")}, u.dir().path(), &skip);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(Has(missing.err, "nosuch.json: reading input: open ")) << missing.err;
}

}  // namespace
}  // namespace dashlift::testing
