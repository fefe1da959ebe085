// Helpers for tests that run the real binary and work with scratch files.
#ifndef DASHLIFT_TESTS_SUPPORT_PROCESS_H_
#define DASHLIFT_TESTS_SUPPORT_PROCESS_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dashlift::testing {

struct RunResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

struct RunOptions {
  std::string cwd;                           // empty: the test's own
  std::map<std::string, std::string> env;    // added to (or replacing) the environment
  std::vector<std::string> unset_env;        // removed from the environment
  std::string stdin_data;                    // fed to standard input
};

// Runs the program with args (argv[0] is the program itself) and waits.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts = {});

// Runs the dashlift binary built with the tests.
RunResult RunDashlift(const std::vector<std::string>& args, const RunOptions& opts = {});

// A fresh folder under the system's temp dir, removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes content to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Whole file content; empty when it cannot be read.
std::string Slurp(const std::string& path);
bool Exists(const std::string& path);

// The source tree, the corpus folder (may be absent) and the binary.
std::string SourceDir();
std::string CorpusDir();
std::string DashliftBin();

// Real corpus exports that the reader rightly refuses (a value of the wrong kind).
bool CorpusRejects(const std::string& name);
// The corpus's *.json files in sub ("dashboards", "monitors"), sorted, without
// those it rejects; empty when the corpus is absent.
std::vector<std::filesystem::path> AcceptedCorpusFiles(const std::string& sub);

// A free TCP port on 127.0.0.1.
int FreePort();

}  // namespace dashlift::testing

#endif  // DASHLIFT_TESTS_SUPPORT_PROCESS_H_
