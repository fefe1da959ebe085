// Expanding the inputs of a run: a folder stands for every *.json under it.
#ifndef DASHLIFT_BASE_WALK_H_
#define DASHLIFT_BASE_WALK_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace dashlift {

// True for the names conversions write (<name>_grafana.json), which a folder
// walk must not read back as inputs.
bool IsOutputName(std::string_view fileName);

// What a walk of one folder found.
struct FolderWalk {
  // The *.json files under it, at any depth, without our own outputs, in
  // byte order of their paths; folder links are not followed.
  std::vector<std::string> files;
  // The folders (it or any below it) that could not be listed, each with
  // why ("Permission denied"), in byte order; the walk goes on past them.
  struct Unreadable {
    std::string path;
    std::string reason;
  };
  std::vector<Unreadable> unreadable;
};

FolderWalk WalkFolder(const std::string& folder);

// Each argument that is a folder is replaced by the *.json files under it
// (as WalkFolder finds them), in byte order of their paths (so a run is the
// same on every machine). Any other argument, and a folder holding no such
// file, is kept as it is, in place. A folder that cannot be listed is kept
// in its place among the files, so that the run names it when it fails to
// read it ("<folder>: reading input: open <folder>: Permission denied"),
// and with --keep-going goes on past it.
StatusOr<std::vector<std::string>> ExpandInputs(const std::vector<std::string>& args);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_WALK_H_
