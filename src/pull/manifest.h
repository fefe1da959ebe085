// DIR/manifest.json of a pull: one entry per object written, with the
// organisation it had in Datadog (its dashboard lists, its tags). convert,
// convert-alerts and push read it (--folders-from) to give each object its
// Grafana folder.
#ifndef DASHLIFT_PULL_MANIFEST_H_
#define DASHLIFT_PULL_MANIFEST_H_

#include <map>
#include <string>
#include <vector>

#include "base/status.h"

namespace dashlift::pull {

inline constexpr const char* kManifestName = "manifest.json";
inline constexpr int kManifestVersion = 1;

struct Entry {
  std::string kind;  // "dashboard" or "monitor"
  std::string id;
  std::string title;
  std::string modifiedAt;
  std::vector<std::string> lists;  // dashboard lists holding it, by name
  std::vector<std::string> tags;
  std::string file;  // relative to the manifest's folder
  std::string sha256;
};

struct Manifest {
  std::string site;
  std::vector<Entry> entries;
};

// The text of a manifest: entries sorted by kind, then id.
std::string WriteManifest(const Manifest& m);
// "<path>: ..." on a document that is not a manifest.
StatusOr<Manifest> ParseManifest(const std::string& path, const std::string& text);
StatusOr<Manifest> LoadManifest(const std::string& path);

// The Grafana folder of each pulled object, for --folders-from: a dashboard
// goes to its first dashboard list, a monitor to the value of its first
// "team:" tag. Objects are found by the name of their file ("x--id.json"
// or a conversion of it: "x--id_grafana.json", "x--id_grafana.yaml").
class Folders {
 public:
  static StatusOr<Folders> Load(const std::string& manifestPath);
  // "" when the object is unknown or has no list (no team tag).
  std::string DashboardFolder(const std::string& path) const;
  std::string MonitorFolder(const std::string& path) const;

 private:
  std::map<std::string, std::string> dashboards_, monitors_;  // file stem -> folder
};

// The stem an input or output file is known by: its base name without
// ".json", and without the "_grafana" of a conversion.
std::string FileStem(const std::string& path);

}  // namespace dashlift::pull

#endif  // DASHLIFT_PULL_MANIFEST_H_
