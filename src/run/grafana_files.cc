#include "run/grafana_files.h"

#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/yaml_documents.h"

namespace dashlift::run {
namespace {

// Nesting deeper than this in a YAML document is refused.
constexpr int kMaxYamlDepth = 200;

// YAML as JSON: maps, sequences and scalars (as strings; numbers and
// booleans where YAML would read them so, which the checks never need).
StatusOr<nlohmann::json> yamlToJson(const YAML::Node& n, int depth) {
  if (depth > kMaxYamlDepth) return Status::Error("nested too deeply");
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& kv : n) {
        StatusOr<nlohmann::json> v = yamlToJson(kv.second, depth + 1);
        if (!v.ok()) return v;
        o[kv.first.Scalar()] = std::move(*v);
      }
      return o;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : n) {
        StatusOr<nlohmann::json> v = yamlToJson(item, depth + 1);
        if (!v.ok()) return v;
        a.push_back(std::move(*v));
      }
      return a;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (n.Tag() != "!" && !s.empty() && s.find_first_not_of("-0123456789") == std::string::npos &&
          s.size() < 18) {
        return nlohmann::json(std::stoll(s));
      }
      return nlohmann::json(s);
    }
    default: return nlohmann::json();
  }
}

}  // namespace

// The documents of one file: one JSON document, or every YAML document.
StatusOr<std::vector<nlohmann::json>> ReadGrafanaDocuments(const std::string& path) {
  StatusOr<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status().Wrap(path + ": reading input");
  if (EndsWith(path, ".json")) {
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return Status::Error(path + ": not valid JSON");
    return std::vector<nlohmann::json>{std::move(doc)};
  }
  std::vector<nlohmann::json> docs;
  try {
    for (const YAML::Node& n : LoadYamlDocuments(*text)) {
      StatusOr<nlohmann::json> j = yamlToJson(n, 0);
      if (!j.ok()) return j.status().Wrap(path);
      if (!j->is_null()) docs.push_back(std::move(*j));
    }
  } catch (const YAML::Exception& e) {
    return Status::Error(path + ":" + std::to_string(e.mark.line + 1) + ": parsing YAML: " + e.msg);
  }
  return docs;
}

}  // namespace dashlift::run
