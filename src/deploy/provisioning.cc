#include "deploy/provisioning.h"

#include <yaml-cpp/yaml.h>

namespace dashlift::deploy {
namespace {

// Every string double-quoted: a title such as "true", "1e3" or "a: b" must
// come back as the same string.
YAML::Emitter& Str(YAML::Emitter& e, const std::string& s) {
  return e << YAML::DoubleQuoted << s;
}

}  // namespace

std::string DashboardProviderYAML(const std::string& folderTitle, const std::string& path) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "apiVersion" << YAML::Value << 1;
  e << YAML::Key << "providers" << YAML::Value << YAML::BeginSeq;
  e << YAML::BeginMap;
  e << YAML::Key << "name" << YAML::Value;
  Str(e, folderTitle);
  e << YAML::Key << "orgId" << YAML::Value << 1;
  e << YAML::Key << "folder" << YAML::Value;
  Str(e, folderTitle);
  e << YAML::Key << "type" << YAML::Value << "file";
  e << YAML::Key << "disableDeletion" << YAML::Value << false;
  e << YAML::Key << "allowUiUpdates" << YAML::Value << true;
  e << YAML::Key << "options" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "path" << YAML::Value;
  Str(e, path);
  e << YAML::Key << "foldersFromFilesStructure" << YAML::Value << false;
  e << YAML::EndMap;
  e << YAML::EndMap;
  e << YAML::EndSeq;
  e << YAML::EndMap;
  return std::string(e.c_str()) + "\n";
}

}  // namespace dashlift::deploy
