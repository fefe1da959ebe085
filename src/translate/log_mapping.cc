#include "translate/log_mapping.h"

#include <yaml-cpp/yaml.h>

#include <re2/re2.h>

namespace dashlift::translate {
namespace {

Status At(const std::string& path, const YAML::Node& n, const std::string& key,
          const std::string& problem) {
  return Status::Error(path + ":" + std::to_string(n.Mark().line + 1) + ": " + key + ": " +
                       problem);
}

bool ValidLabel(const std::string& s) {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_]*");
  return RE2::FullMatch(s, re);
}

Status ReadString(const std::string& path, const YAML::Node& n, const std::string& key,
                  std::string* out) {
  if (!n.IsScalar()) return At(path, n, key, "expected a text value");
  *out = n.Scalar();
  return Status();
}

Status ReadLogs(const std::string& path, const YAML::Node& logs, LogsConfig* cfg) {
  if (logs.IsNull()) return Status();
  if (!logs.IsMap()) return At(path, logs, "logs", "expected a mapping of keys");
  for (const auto& kv : logs) {
    std::string key;
    if (!kv.first.IsScalar()) return At(path, kv.first, "logs", "expected a key");
    key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    const std::string name = "logs." + key;
    if (key == "stream_labels") {
      if (v.IsNull()) {
        cfg->stream_labels.clear();
        continue;
      }
      if (!v.IsMap()) return At(path, v, name, "expected a mapping of Datadog keys to labels");
      cfg->stream_labels.clear();
      for (const auto& sl : v) {
        if (!sl.first.IsScalar()) return At(path, sl.first, name, "expected a key");
        const std::string dd = sl.first.Scalar();
        std::string label;
        Status s = ReadString(path, sl.second, name + "." + dd, &label);
        if (!s.ok()) return s;
        if (!ValidLabel(label)) {
          return At(path, sl.second, name + "." + dd,
                    "\"" + label + "\" is not a valid Loki label name");
        }
        cfg->stream_labels[dd] = label;
      }
    } else if (key == "attributes") {
      std::string a;
      Status s = ReadString(path, v, name, &a);
      if (!s.ok()) return s;
      if (a == "structured_metadata") {
        cfg->attributes = LogAttributes::kStructuredMetadata;
      } else if (a == "json") {
        cfg->attributes = LogAttributes::kJson;
      } else if (a == "logfmt") {
        cfg->attributes = LogAttributes::kLogfmt;
      } else {
        return At(path, v, name,
                  "\"" + a + "\" is not one of structured_metadata, json, logfmt");
      }
    } else if (key == "default_selector") {
      std::string sel;
      Status s = ReadString(path, v, name, &sel);
      if (!s.ok()) return s;
      static const RE2 selRe(R"re(\{\s*[A-Za-z_][A-Za-z0-9_]*\s*(=|=~|!=|!~)\s*"([^"\\]|\\.)*"\s*(,\s*[A-Za-z_][A-Za-z0-9_]*\s*(=|=~|!=|!~)\s*"([^"\\]|\\.)*"\s*)*\})re");
      if (!RE2::FullMatch(sel, selRe)) {
        return At(path, v, name, "\"" + sel + "\" is not a stream selector such as {service_name=~\".+\"}");
      }
      cfg->default_selector = sel;
    } else {
      return At(path, kv.first, name,
                "unknown key (expected stream_labels, attributes, default_selector)");
    }
  }
  return Status();
}

}  // namespace

Status ApplyLogsMapping(const std::string& path, std::string_view text,
                        std::optional<LogsConfig>* cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Status::Error(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (root.IsNull()) return Status();
  if (!root.IsMap()) return At(path, root, "(top)", "expected a mapping of keys");
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) return At(path, kv.first, "(top)", "expected a key");
    const std::string key = kv.first.Scalar();
    if (key == "version") {
      if (!kv.second.IsScalar() || kv.second.Scalar() != "1") {
        return At(path, kv.second, "version", "only version 1 is known");
      }
    } else if (key == "logs") {
      LogsConfig next = cfg->has_value() ? **cfg : DefaultLogsConfig();
      Status s = ReadLogs(path, kv.second, &next);
      if (!s.ok()) return s;
      *cfg = std::move(next);
    } else {
      return At(path, kv.first, key, "unknown key (this build reads version and logs)");
    }
  }
  return Status();
}

}  // namespace dashlift::translate
