/*
 * Derives output paths and finds collisions between them before a run writes. Paths are reduced to
 * keys that ignore spelling, then looked up in maps: checkDistinctOutputs compares the outputs of
 * the inputs with each other, and checkOverwrites compares all writes with what the run reads and
 * with the files written once per run. firstOverwrite turns the result of checkOverwrites into a
 * single status.
 */
#include "run/output.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "base/files.h"
#include "base/output_names.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace dashlift::run {

std::string resolveOutput(const std::string& input, const std::string& output) {
  if (!output.empty()) return output;
  size_t cut = input.size();
  // Scanning backwards, a separator ends the search before dots in folder names are seen. A
  // leading dot counts as an extension: exports/.board gives exports/_grafana.json.
  for (size_t i = input.size(); i > 0; --i) {
    const char c = input[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      cut = i - 1;
      break;
    }
  }
  return input.substr(0, cut) + std::string(kGrafanaJSONSuffix);
}

namespace {

// Empty when the path cannot be resolved, as for a file that does not exist yet; callers must
// handle that.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// One spelling per file: the resolved folder and the name, or the resolved
// path of a symlink. Folders are resolved once each (dirs caches them): a
// fleet has thousands of outputs in a few folders.
std::string FileKey(const std::string& path, std::map<std::string, std::string>* dirs) {
  struct stat st;
  // lstat looks at the link itself. A link whose target is missing has no real path and falls
  // through to the folder and name.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (std::string real = RealPath(path); !real.empty()) return real;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  auto [it, fresh] = dirs->try_emplace(dir);
  if (fresh) {
    const std::string real_dir = RealPath(dir);
    // An unresolved folder keeps the spelling given, which is enough because the key is only
    // compared and never opened.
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
    // The map points into inputs, which outlives it, so the message can name the earlier input.
    // The same path listed twice is refused too.
    const auto [it, fresh] = seen.emplace(FileKey(dest, &dirs), &in);
    if (!fresh) {
      return Status::Error(*it->second + " and " + in + " would both write " + dest +
                           "; convert them in separate runs or rename one");
    }
  }
  return Status();
}

// Reads are gathered first, then run-wide outputs are checked, then those of each input. A clash
// of a run-wide file returns at once, while a clash of one input is recorded in its own slot and
// the loop goes on.
OverwriteCheck checkOverwrites(const RunFiles& files) {
  OverwriteCheck check;
  check.inputs.resize(files.inputs.size());
  std::map<std::string, std::string> dirs;
  auto identity = [&](const std::string& path) {
    return path.empty() || path == "-" ? std::string() : FileIdentity(path, &dirs);
  };
  // What the run reads, as messages name it. A file not there cannot be
  // harmed, and its read will fail on its own.
  std::map<std::string, std::string> reads;
  auto read = [&](const char* what, const std::string& path) {
    const std::string id = identity(path);
    // emplace keeps the first name, so a file that is both input and mapping is reported as the
    // input.
    if (id.starts_with("file ")) reads.emplace(id, std::string(what) + " " + path);
  };
  for (const std::string& in : files.inputs) read("the input", in);
  for (const std::string& m : files.mappings) read("the mapping file", m);

  std::map<std::string, size_t> once;  // identity -> index in runOutputs
  for (size_t k = 0; k < files.runOutputs.size(); ++k) {
    const auto& [flag, path] = files.runOutputs[k];
    const std::string id = identity(path);
    if (id.empty()) continue;
    if (auto r = reads.find(id); r != reads.end()) {
      check.run = Status::Error(flag + " " + path + " would overwrite " + r->second);
      return check;
    }
    // The index leads back to the flag and path of the earlier entry for the message.
    const auto [it, fresh] = once.emplace(id, k);
    if (!fresh) {
      const auto& [otherFlag, otherPath] = files.runOutputs[it->second];
      check.run = Status::Error(otherFlag + " " + otherPath + " and " + flag + " " + path +
                                " are the same file");
      return check;
    }
  }
  if (!files.outputs) return check;
  for (size_t i = 0; i < files.inputs.size(); ++i) {
    for (const std::string& dest : files.outputs(i)) {
      const std::string id = identity(dest);
      if (id.empty()) continue;
      // Only run-wide files are in once, so two inputs sharing a destination are not reported
      // here.
      if (auto o = once.find(id); o != once.end()) {
        const auto& [flag, path] = files.runOutputs[o->second];
        check.run = Status::Error(flag + " " + path + " is the same file as the output " + dest +
                                  " of " + files.inputs[i]);
        return check;
      }
      auto r = reads.find(id);
      // The first clash of an input is kept; later ones do not replace it.
      if (r != reads.end() && check.inputs[i].ok()) {
        check.inputs[i] = Status::Error("output " + dest + " would overwrite " + r->second);
      }
    }
  }
  return check;
}

Status firstOverwrite(const OverwriteCheck& check, const std::vector<std::string>& inputs) {
  if (!check.run.ok()) return check.run;
  for (size_t i = 0; i < check.inputs.size() && i < inputs.size(); ++i) {
    if (!check.inputs[i].ok()) return check.inputs[i].Wrap(inputs[i]);
  }
  return Status();
}

}  // namespace dashlift::run
