#include "cli/output.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "base/quote.h"
#include "base/utf8.h"

namespace dashlift::cli {

std::string resolveOutput(const std::string& input, const std::string& output) {
  if (!output.empty()) return output;
  size_t cut = input.size();
  for (size_t i = input.size(); i > 0; --i) {
    const char c = input[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      cut = i - 1;
      break;
    }
  }
  return input.substr(0, cut) + "_grafana.json";
}

namespace {

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// One spelling per file: the resolved folder and the name, or the resolved
// path of a symlink. Folders are resolved once each (dirs caches them): a
// fleet has thousands of outputs in a few folders.
std::string FileKey(const std::string& path, std::map<std::string, std::string>* dirs) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (std::string real = RealPath(path); !real.empty()) return real;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  auto [it, fresh] = dirs->try_emplace(dir);
  if (fresh) {
    const std::string real_dir = RealPath(dir);
    it->second = real_dir.empty() ? dir : real_dir;
  }
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return it->second + "/" + name;
}

}  // namespace

Status checkDistinctOutputs(const std::vector<std::string>& inputs, const std::string& output) {
  if (!output.empty()) return Status();
  std::map<std::string, const std::string*> seen;
  std::map<std::string, std::string> dirs;
  for (const std::string& in : inputs) {
    const std::string dest = resolveOutput(in, output);
    const auto [it, fresh] = seen.emplace(FileKey(dest, &dirs), &in);
    if (!fresh) {
      return Status::Error(*it->second + " and " + in + " would both write " + dest +
                           "; convert them in separate runs or rename one");
    }
  }
  return Status();
}

}  // namespace dashlift::cli
