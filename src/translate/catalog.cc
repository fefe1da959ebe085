/*
 * Reads YAML mapping files into a Catalog, writes a Catalog back as YAML, and answers metric and
 * label lookups from it. MergeMapping parses the text, lets a Reader fill a staged copy of the
 * target section by section, and moves the copy back only after every section was accepted, so a
 * failed merge leaves the target as it was. LoadCatalogFiles merges each file into an empty
 * Catalog of its own and joins the parts, refusing a metric defined twice. BuiltinCatalog does its
 * loading once per process, from a prebuilt blob when there is one, and aborts on failure.
 */
#include "translate/catalog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <vector>

#include <re2/re2.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "base/yaml_documents.h"
#include "base/yaml_scalar.h"
#include "translate/catalog_blob.h"

namespace dashlift::translate {

// Generated from builtin_catalog.yaml and catalog/*.yaml.
extern const CatalogFile kBuiltinCatalogFiles[];
extern const size_t kBuiltinCatalogFileCount;

namespace {

// The one version number Reader::version accepts and WriteMapping writes. A file without a version
// key is accepted as well, since only keys that are present get checked.
constexpr int kMappingVersion = 1;

// Plain ASCII ranges instead of isalnum, so the answer does not depend on the locale and a byte of
// 0x80 or above is not a word character.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One "_" for each character (not byte) outside the allowed set: "équipe"
// is "_quipe".
std::string underscore(std::string_view s, bool colonOK) {
  std::string out;
  out.reserve(s.size() + 1);
  // Names must not start with a digit; the digit is kept behind the added underscore, so "2xx"
  // becomes "_2xx". The extra byte reserved above is for this.
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') out.push_back('_');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = utf8::Decode(s, i, &r);
    const char c = s[i];
    // Only a one-byte character can be kept; a longer one has n above 1 and gives a single
    // underscore, whatever its first byte is.
    out.push_back(n == 1 && (isWordChar(c) || (colonOK && c == ':')) ? c : '_');
    i += n;
  }
  return out;
}

// The number of lines of text as yaml-cpp counts them (a last line without
// its line feed counts too); at least 1.
int LineCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  // "a\nb" has one line feed and gets 1 added, making 2; "a\nb\n" has two and stays at 2.
  if (!text.empty() && text.back() != '\n') ++n;
  // The floor of 1 also keeps the bounds in LineOf in order, as std::clamp needs its upper bound
  // to be no lower than its lower one. The cap keeps the cast within int.
  return static_cast<int>(std::min<size_t>(std::max<size_t>(n, 1), INT32_MAX));
}

// The 1-based line of a mark, within the file: yaml-cpp places an error at
// the end of input, or a missing value at the next token, one line past the
// last, and a node without a place at -1.
int LineOf(const YAML::Mark& mark, int lines) {
  return std::clamp(mark.line + 1, 1, lines);
}

// "<file>:<line>: <key>: <what>", or without the key at the top level.
Status Problem(const std::string& file, int line, const std::string& key,
               const std::string& what) {
  return Status::Error(file + ":" + std::to_string(line) + ": " + (key.empty() ? "" : key + ": ") +
                       what);
}

// Where a value's problem is shown: a missing value (null) has no place of
// its own, its key has.
YAML::Node Place(const YAML::Node& value, const YAML::Node& key) {
  return value.IsNull() ? key : value;
}

// Checks the sections of one file and stores them in out. It keeps references to the file name and
// the catalog, so both must outlive it. The methods are const and still change out, because
// constness does not reach through a reference member. MergeMapping initializes the members by
// position, so the order file, out, lines matters.
struct Reader {
  const std::string& file;
  Catalog& out;
  int lines = 1;
  // The file's defaults: section, read before its rows wherever it stands.
  MetricRow rowDefaults;

  Status error(const YAML::Node& at, const std::string& key, const std::string& what) const {
    return Problem(file, LineOf(at.Mark(), lines), key, what);
  }

  // A key given twice in one map would silently lose one of its values;
  // mapKey names the map ("" at the top level).
  Status unique(const YAML::Node& map, const std::string& mapKey) const {
    // The views point at the scalars held by the map's own nodes, which live as long as the map
    // does.
    std::set<std::string_view> seen;
    for (const auto& kv : map) {
      if (!kv.first.IsScalar()) continue;  // refused where it is read
      // Checked before the key is used in any message: the error names the limit and the enclosing
      // map, not the oversized key itself.
      if (kv.first.Scalar().size() > kMaxMappingKeyBytes) {
        return error(kv.first, mapKey,
                     "key longer than " + std::to_string(kMaxMappingKeyBytes) + " bytes");
      }
      // Keys are compared by their text after parsing, so a plain key and the same key in quotes
      // count as duplicates.
      if (!seen.insert(kv.first.Scalar()).second) {
        return error(kv.first, mapKey, "duplicate key " + Quote(kv.first.Scalar()));
      }
    }
    return Status();
  }

  // A scalar as text; an error for a map, a list or a missing value (shown
  // at place when given).
  Status text(const YAML::Node& n, const std::string& key, std::string* s,
              const YAML::Node* place = nullptr) const {
    // A quoted empty string is a scalar and passes as empty text; callers that need content test
    // for that themselves.
    if (!n.IsScalar()) return error(place ? *place : n, key, "expected a text value");
    *s = n.Scalar();
    return Status();
  }

  Status boolean(const YAML::Node& n, const std::string& key, bool* b,
                 const YAML::Node* place = nullptr) const {
    // yaml-cpp's conversion also accepts other YAML spellings such as yes, no, on and off.
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, *b)) {
      return error(place ? *place : n, key, "expected true or false");
    }
    return Status();
  }

  // A map section; null (written as "key:" alone) is an empty one. A map
  // must not name a key twice.
  Status section(const YAML::Node& n, const std::string& key) const {
    // Success stands for both null and a map without duplicates, which is why the callers test for
    // null again before they go through the entries.
    if (n.IsNull()) return Status();
    if (n.IsMap()) return unique(n, key);
    return error(n, key, "expected a map");
  }

  Status version(const YAML::Node& n, const YAML::Node& place) const {
    int v = 0;
    // The scalar test comes first, so a list, a map or a missing value is refused without being
    // converted.
    if (!n.IsScalar() || !YAML::convert<int>::decode(n, v) || v != kMappingVersion) {
      return error(place, "version", "expected " + std::to_string(kMappingVersion));
    }
    return Status();
  }

  Status number(const YAML::Node& n, const std::string& key, double* d,
                const YAML::Node* place = nullptr) const {
    // Anything that is not a scalar becomes an empty string, which the test below refuses along
    // with a written "".
    const std::string v = n.IsScalar() ? n.Scalar() : "";
    // from_chars ignores the locale and stops at the first character it cannot use: for "1.5x" it
    // stores 1.5 and end points at the x, so the comparison with the end of the text refuses it.
    // It also reads "inf" and "nan", hence the isfinite test. After an error *d may already be
    // changed; the caller drops the whole staged catalog then.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *d);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(*d) ||
        *d <= 0) {
      return error(place ? *place : n, key, "expected a positive number");
    }
    return Status();
  }

  // One field of a metrics row, or of the defaults section (withName false:
  // prometheus and alternatives name one metric's series). *seen collects
  // the fields given.
  Status rowField(const YAML::Node& fieldKey, const YAML::Node& value, const std::string& key,
                  bool withName, MetricRow* row, std::set<std::string>* seen) const {
    std::string fname;
    if (Status s = text(fieldKey, key, &fname); !s.ok()) return s;
    const std::string fkey = key + "." + fname;
    const YAML::Node place = Place(value, fieldKey);
    // Recorded before the value is read; metrics() looks here to tell whether a row named its
    // prometheus series.
    seen->insert(fname);
    // With withName false this test and the next one fail, so both fields end at the unknown key
    // error when they appear under defaults.
    if (withName && fname == "prometheus") {
      if (Status s = text(value, fkey, &row->prometheus, &place); !s.ok()) return s;
      // text() lets a quoted empty string through, so it has to be refused here.
      if (row->prometheus.empty()) return error(value, fkey, "empty");
      return Status();
    }
    if (withName && fname == "alternatives") {
      row->alternatives.clear();
      // A missing value is not a sequence and is refused, while an empty list is accepted and
      // leaves no alternatives.
      if (!value.IsSequence()) return error(place, fkey, "expected a list of metric names");
      for (const auto& item : value) {
        std::string name;
        if (Status s = text(item, fkey, &name); !s.ok()) return s;
        if (!IsMetricName(name)) {
          return error(item, fkey, Quote(name) + " is not a valid Prometheus metric name");
        }
        row->alternatives.push_back(std::move(name));
      }
      return Status();
    }
    // From here on a field overwrites what the row copied from the defaults, so node_join: false
    // in a row undoes a node_join: true in defaults.
    if (fname == "matcher") return text(value, fkey, &row->matcher, &place);
    if (fname == "count") return boolean(value, fkey, &row->count, &place);
    if (fname == "namespaced") return boolean(value, fkey, &row->namespaced, &place);
    if (fname == "node_join") return boolean(value, fkey, &row->nodeJoin, &place);
    if (fname == "matcher_default") return boolean(value, fkey, &row->matcherDefault, &place);
    if (fname == "scale") return number(value, fkey, &row->scale, &place);
    if (fname == "tags") {
      // Read into a table of its own first, then laid over the row's tags. With defaults of host:
      // node and env: env, a row giving host: instance ends up with host: instance and env: env.
      NameTable own;
      if (Status s = names(value, fkey, &own, true); !s.ok()) return s;
      for (auto& [k, v] : own) row->tags[k] = std::move(v);  // over the defaults' tags
      return Status();
    }
    if (fname == "type") {
      std::string t;
      if (Status s = text(value, fkey, &t, &place); !s.ok()) return s;
      // Compared with the names MetricTypeName returns, so reading and writing share one spelling.
      // A new MetricType has to be added to this list and to the message below.
      for (MetricType m : {MetricType::kGauge, MetricType::kRate, MetricType::kCount,
                           MetricType::kHistogram}) {
        if (t == MetricTypeName(m)) {
          row->type = m;
          return Status();
        }
      }
      return error(value, fkey, "expected gauge, rate, count or histogram, not " + Quote(t));
    }
    // Shown at the key, since it is the name and not the value that is wrong. The lists in the
    // message are kept by hand and must follow the tests above.
    return error(fieldKey, fkey,
                 withName ? "unknown key (known: prometheus, matcher, matcher_default, count, "
                            "namespaced, node_join, type, scale, tags, alternatives)"
                          : "unknown key (known: matcher, matcher_default, count, namespaced, "
                            "node_join, type, scale, tags)");
  }

  // The file's defaults: section into *row.
  Status defaults(const YAML::Node& n, MetricRow* row) const {
    if (Status s = section(n, "defaults"); !s.ok()) return s;
    if (n.IsNull()) return Status();
    // rowField needs a set to fill, but nothing is looked up in it here: no field of the defaults
    // is required.
    std::set<std::string> seen;
    for (const auto& field : n) {
      if (Status s = rowField(field.first, field.second, "defaults", false, row, &seen); !s.ok()) {
        return s;
      }
    }
    return Status();
  }

  Status metrics(const YAML::Node& n) const {
    if (Status s = section(n, "metrics"); !s.ok()) return s;
    if (n.IsNull()) return Status();
    for (const auto& kv : n) {
      std::string name;
      if (Status s = text(kv.first, "metrics", &name); !s.ok()) return s;
      const std::string key = "metrics." + name;
      const YAML::Node& body = kv.second;
      if (!body.IsMap()) {
        return error(Place(body, kv.first), key, "expected a map with at least prometheus");
      }
      if (Status s = unique(body, key); !s.ok()) return s;
      // Each row starts from a fresh copy of the defaults, so no field of one row carries over
      // into the next.
      MetricRow row = rowDefaults;
      std::set<std::string> seen;
      for (const auto& field : body) {
        if (Status s = rowField(field.first, field.second, key, true, &row, &seen); !s.ok()) {
          return s;
        }
      }
      // The set is needed because the row alone cannot tell a field that was left out from one
      // that was given.
      if (!seen.contains("prometheus")) return error(body, key + ".prometheus", "missing");
      // A counter is wrapped in rate()/increase(): it must be one series name.
      if (row.type != MetricType::kGauge) {
        // IsMetricName refuses braces, brackets and spaces, so only a gauge row may hold an
        // expression instead of a name.
        if (!IsMetricName(row.prometheus)) {
          return error(body, key,
                       std::string("type ") + MetricTypeName(row.type) +
                           " needs a bare metric name in prometheus, not " + Quote(row.prometheus));
        }
        // Tested on the finished row, so a count: true taken over from the defaults is refused
        // too, unless the row sets count: false.
        if (row.count) {
          return error(body, key,
                       std::string("count: true is for gauge rows, not type ") +
                           MetricTypeName(row.type));
        }
        // "http_request_duration_seconds_bucket" passes; the same name without the suffix does
        // not.
        if (row.type == MetricType::kHistogram && !row.prometheus.ends_with("_bucket")) {
          return error(body, key,
                       "type histogram needs the _bucket series in prometheus, not " +
                           Quote(row.prometheus));
        }
      }
      // Replaces the whole row an earlier merge left for this metric. Fields are not combined: one
      // omitted here takes this file's default, not the earlier row's value.
      out.metrics[name] = std::move(row);
    }
    return Status();
  }

  // Adds a map of names to *table, overwriting the entries it names and keeping the others. With
  // labels true each right-hand side must be a Prometheus label name; with false any text will do.
  // Entries are stored as they are read, so after an error the table may be partly filled.
  Status names(const YAML::Node& n, const std::string& sectionKey, NameTable* table,
               bool labels) const {
    if (Status s = section(n, sectionKey); !s.ok()) return s;
    if (n.IsNull()) return Status();
    for (const auto& kv : n) {
      std::string from, to;
      if (Status s = text(kv.first, sectionKey, &from); !s.ok()) return s;
      const std::string key = sectionKey + "." + from;
      const YAML::Node place = Place(kv.second, kv.first);
      if (Status s = text(kv.second, key, &to, &place); !s.ok()) return s;
      // Only the right-hand side is checked; the left is looked up as plain text and may contain
      // dots or dashes.
      if (labels && !IsLabelName(to)) {
        return error(kv.second, key, "\"" + to + "\" is not a valid Prometheus label name");
      }
      (*table)[from] = std::move(to);
    }
    return Status();
  }

  Status unmapped(const YAML::Node& n, const YAML::Node& place) const {
    std::string v;
    if (Status s = text(n, "unmapped_metrics", &v, &place); !s.ok()) return s;
    // Matched exactly, including case. A file without this key leaves the setting of an earlier
    // merge in place.
    if (v == "todo") {
      out.unmapped = Unmapped::kTodo;
    } else if (v == "underscore") {
      out.unmapped = Unmapped::kUnderscore;
    } else {
      return error(n, "unmapped_metrics", "expected todo or underscore, not \"" + v + "\"");
    }
    return Status();
  }

  // The logs: section over out.logs (the defaults first when no earlier file
  // had one). null keeps the defaults.
  Status logs(const YAML::Node& n) const {
    if (Status s = section(n, "logs"); !s.ok()) return s;
    // Works on a copy, so out.logs changes only once the whole section was accepted.
    LogsConfig cfg = out.logs.has_value() ? *out.logs : DefaultLogsConfig();
    if (!n.IsNull()) {
      for (const auto& kv : n) {
        std::string field;
        if (Status s = text(kv.first, "logs", &field); !s.ok()) return s;
        const std::string key = "logs." + field;
        const YAML::Node& v = kv.second;
        const YAML::Node place = Place(v, kv.first);
        // Shared by the branches: an error is either returned inside its branch or left here for
        // the test at the end of the loop.
        Status s;
        if (field == "stream_labels") {
          NameTable labels;
          s = names(v, key, &labels, true);
          // Unlike the tags of a metrics row, a given stream_labels replaces the whole table, so a
          // null or empty one clears it. An error in s is only returned further down, which is
          // harmless as cfg is then thrown away.
          cfg.stream_labels.clear();
          for (auto& [dd, label] : labels) cfg.stream_labels[dd] = std::move(label);
        } else if (field == "attributes") {
          std::string a;
          s = text(v, key, &a, &place);
          if (!s.ok()) return s;
          if (a == "structured_metadata") {
            cfg.attributes = LogAttributes::kStructuredMetadata;
          } else if (a == "json") {
            cfg.attributes = LogAttributes::kJson;
          } else if (a == "logfmt") {
            cfg.attributes = LogAttributes::kLogfmt;
          } else {
            return error(v, key, "expected structured_metadata, json or logfmt, not \"" + a + "\"");
          }
        } else if (field == "default_selector") {
          std::string sel;
          s = text(v, key, &sel, &place);
          if (!s.ok()) return s;
          // Compiled once, on first use. At least one matcher is needed, values must be in double
          // quotes and a trailing comma is refused: {app="x", env!="dev"} matches, while {} and
          // {app="x",} do not.
          static const RE2 selRe(
              R"re(\{\s*[A-Za-z_][A-Za-z0-9_]*\s*(=|=~|!=|!~)\s*"([^"\\]|\\.)*"\s*(,\s*[A-Za-z_][A-Za-z0-9_]*\s*(=|=~|!=|!~)\s*"([^"\\]|\\.)*"\s*)*\})re");
          if (!RE2::FullMatch(sel, selRe)) {
            return error(v, key,
                         "\"" + sel + "\" is not a stream selector such as {service_name=~\".+\"}");
          }
          cfg.default_selector = std::move(sel);
        } else {
          return error(kv.first, key,
                       "unknown key (known: stream_labels, attributes, default_selector)");
        }
        if (!s.ok()) return s;
      }
    }
    // Also reached for a null section, so "logs:" alone gives out.logs a value, which a file
    // without the key does not do.
    out.logs = std::move(cfg);
    return Status();
  }
};

// The top-level keys of a mapping file and what reads each (given the value
// and where a problem with it is shown).
struct Section {
  const char* key;
  // A plain function pointer, so the lambdas in the table below must not capture anything; what
  // they need comes in through the Reader.
  Status (*read)(const Reader&, const YAML::Node&, const YAML::Node&);
};

// Serves both to dispatch keys and to list the known ones in error messages, so a new key is added
// here once. The order matters only for that list: MergeMapping reads sections in the order of the
// file.
const Section kSections[] = {
    {"version",
     [](const Reader& r, const YAML::Node& n, const YAML::Node& at) { return r.version(n, at); }},
    // Read before the rest (Reader::rowDefaults).
    {"defaults", [](const Reader&, const YAML::Node&, const YAML::Node&) { return Status(); }},
    {"metrics", [](const Reader& r, const YAML::Node& n, const YAML::Node&) { return r.metrics(n); }},
    {"tags",
     [](const Reader& r, const YAML::Node& n, const YAML::Node&) {
       // Goes straight into the staged catalog, over the tags of earlier merges.
       return r.names(n, "tags", &r.out.tags, true);
     }},
    {"values",
     [](const Reader& r, const YAML::Node& n, const YAML::Node&) {
       // The right-hand sides here are not label names, so any text is accepted.
       return r.names(n, "values", &r.out.values, false);
     }},
    {"unmapped_metrics",
     [](const Reader& r, const YAML::Node& n, const YAML::Node& at) { return r.unmapped(n, at); }},
    {"logs", [](const Reader& r, const YAML::Node& n, const YAML::Node&) { return r.logs(n); }},
};

std::string knownKeys() {
  std::string out;
  for (const Section& s : kSections) {
    if (!out.empty()) out += ", ";
    out += s.key;
  }
  return out;
}

// Plain YAML when the text can only read back as itself, else double-quoted.
std::string yamlText(std::string_view s) {
  if (PlainYamlScalar(s, ".-/")) return std::string(s);
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters;
  // UTF-8 text is copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // Two hexadecimal digits, so the byte 27 is written as \x1b; with its terminator that
          // takes 5 of the 8 bytes.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string YamlScalar(std::string_view s) { return yamlText(s); }

// The result points either into this catalog or at *fallback, so it is good only while that object
// lives and is not changed. A mapped metric leaves *fallback untouched.
const MetricRow* Catalog::FindMetric(std::string_view ddMetric, MetricRow* fallback) const {
  if (auto it = metrics.find(ddMetric); it != metrics.end()) return &it->second;
  // Null tells the caller the metric has no mapping; a caller that passes no fallback gets it in
  // underscore mode too.
  if (unmapped != Unmapped::kUnderscore || fallback == nullptr) return nullptr;
  *fallback = MetricRow{UnderscoreName(ddMetric), "", false, true, false};
  return fallback;
}

std::string Catalog::Label(std::string_view tagKey) const {
  // Has no failure result, whatever the unmapped setting: without a tags entry, "kube.pod-name"
  // becomes "kube_pod_name".
  if (auto it = tags.find(tagKey); it != tags.end()) return it->second;
  return UnderscoreLabel(tagKey);
}

// Colons are legal in metric names but not in labels, so "a:b.c" becomes "a:b_c" here and "a_b_c"
// as a label.
std::string UnderscoreName(std::string_view s) { return underscore(s, true); }
std::string UnderscoreLabel(std::string_view s) {
  // Prometheus reserves names that begin with "__": a leading run is one "_".
  std::string out = underscore(s, false);
  // "..env" is "__env" by now: the run is 2 long, 1 is erased and "_env" is left. A text of
  // underscores alone has no other character, so its full length counts as the run and one
  // underscore stays. Empty input stays empty.
  const size_t run = out.find_first_not_of('_');
  const size_t drop = (run == std::string::npos ? out.size() : run);
  if (drop > 1) out.erase(0, drop - 1);
  return out;
}

// Checks the characters only: a name beginning with "__" passes, although UnderscoreLabel does not
// produce one.
bool IsLabelName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

// The label rule with colons allowed as well, also in first place.
bool IsMetricName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!isWordChar(c) && c != ':') return false;
  }
  return true;
}

std::string NumberText(double d) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // such as 0.001, so a scale survives writing and rereading. That form takes at most 24
  // characters.
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

Status MergeMapping(std::string_view text, const std::string& name, Catalog* into) {
  // Tested before parsing, so the work done on a file is bounded. The shift turns bytes into whole
  // MiB for the message, 4194304 into 4.
  if (text.size() > kMaxMappingBytes) {
    return Status::Error(name + ": larger than the " + std::to_string(kMaxMappingBytes >> 20) +
                         " MiB limit of a mapping file");
  }
  const int lines = LineCount(text);
  std::vector<YAML::Node> docs;
  try {
    // Every document, so that a second one is found (and a broken one is an
    // error), not dropped unread.
    docs = LoadYamlDocuments(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // Has to be caught ahead of YAML::Exception, a base class of it, whose handler would take it
    // first and lose the depth.
    return Problem(name, LineOf(e.mark, lines), "",
                   "YAML: nesting too deep (" + std::to_string(e.depth()) + " levels)");
  } catch (const YAML::Exception& e) {
    return Problem(name, LineOf(e.mark, lines), "", "YAML: " + e.msg);
  }
  // Runs before the empty first document is accepted below, so an empty document followed by a
  // filled one is an error and not an empty mapping.
  for (size_t i = 1; i < docs.size(); ++i) {
    // An empty one ("---" at the end) holds nothing to lose.
    if (docs[i].IsNull()) continue;
    return Problem(name, LineOf(docs[i].Mark(), lines), "",
                   "a second YAML document; a mapping file holds one");
  }
  // An empty file, or one with comments only, is valid and changes nothing.
  if (docs.empty() || docs[0].IsNull()) return Status();
  const YAML::Node& root = docs[0];
  if (!root.IsMap()) {
    return Problem(name, LineOf(root.Mark(), lines), "",
                   "expected a map with the keys " + knownKeys());
  }
  // Starts as a copy of the target, so the sections of this file are laid over what earlier merges
  // put there.
  Catalog staged = *into;
  Reader reader{name, staged, lines};
  try {
    // Comes before the lookup of defaults, which would find just one of two sections with that
    // name.
    if (Status s = reader.unique(root, ""); !s.ok()) return s;
    // The root is const, so looking up a missing key gives an undefined node, which tests false,
    // and does not add the key.
    if (const YAML::Node d = root["defaults"]; d) {
      if (Status s = reader.defaults(d, &reader.rowDefaults); !s.ok()) return s;
    }
    for (const auto& kv : root) {
      std::string key;
      if (Status s = reader.text(kv.first, "(top level)", &key); !s.ok()) return s;
      const Section* section = nullptr;
      for (const Section& s : kSections) {
        if (key == s.key) section = &s;
      }
      if (section == nullptr) {
        return reader.error(kv.first, key, "unknown key (known: " + knownKeys() + ")");
      }
      if (Status s = section->read(reader, kv.second, Place(kv.second, kv.first)); !s.ok()) {
        return s;
      }
    }
  } catch (const YAML::Exception& e) {
    // Touching a node can throw while the sections are read; the staged copy is dropped then as
    // well.
    return Problem(name, LineOf(e.mark, lines), "", "YAML: " + e.msg);
  }
  *into = std::move(staged);
  return Status();
}

// Writes rows with the file's defaults already worked in, so no defaults section appears. Fields
// are left out when they have the value tested for here, so those values must agree with the
// initial ones of MetricRow for the text to read back the same.
std::string WriteMapping(const Catalog& c) {
  std::string out = "version: " + std::to_string(kMappingVersion) + "\n";
  out += "metrics:";
  out += c.metrics.empty() ? " {}\n" : "\n";
  for (const auto& [name, row] : c.metrics) {
    out += "  " + YamlScalar(name) + ":\n";
    out += "    prometheus: " + YamlScalar(row.prometheus) + "\n";
    if (!row.matcher.empty()) out += "    matcher: " + YamlScalar(row.matcher) + "\n";
    if (row.matcherDefault) out += "    matcher_default: true\n";
    if (row.count) out += "    count: true\n";
    // The opposite of the other flags: it is false that has to be spelled out.
    if (!row.namespaced) out += "    namespaced: false\n";
    if (row.nodeJoin) out += "    node_join: true\n";
    if (row.type != MetricType::kGauge) {
      out += std::string("    type: ") + MetricTypeName(row.type) + "\n";
    }
    if (row.scale != 1) out += "    scale: " + NumberText(row.scale) + "\n";
    if (!row.tags.empty()) {
      out += "    tags:\n";
      for (const auto& [k, v] : row.tags) {
        out += "      " + YamlScalar(k) + ": " + YamlScalar(v) + "\n";
      }
    }
    if (!row.alternatives.empty()) {
      out += "    alternatives: [";
      for (size_t i = 0; i < row.alternatives.size(); ++i) {
        out += (i ? ", " : "") + YamlScalar(row.alternatives[i]);
      }
      out += "]\n";
    }
  }
  out += "tags:";
  out += c.tags.empty() ? " {}\n" : "\n";
  for (const auto& [k, v] : c.tags) out += "  " + YamlScalar(k) + ": " + YamlScalar(v) + "\n";
  out += "values:";
  out += c.values.empty() ? " {}\n" : "\n";
  for (const auto& [k, v] : c.values) out += "  " + YamlScalar(k) + ": " + YamlScalar(v) + "\n";
  out += std::string("unmapped_metrics: ") +
         (c.unmapped == Unmapped::kUnderscore ? "underscore" : "todo") + "\n";
  // Left out when unset, because reading even an empty logs section would give the catalog a logs
  // configuration.
  if (c.logs.has_value()) {
    out += "logs:\n  stream_labels:";
    out += c.logs->stream_labels.empty() ? " {}\n" : "\n";
    for (const auto& [k, v] : c.logs->stream_labels) {
      out += "    " + YamlScalar(k) + ": " + YamlScalar(v) + "\n";
    }
    // These names must match the ones Reader::logs compares with; structured_metadata also stands
    // in for any value not tested.
    const char* attrs = c.logs->attributes == LogAttributes::kJson     ? "json"
                        : c.logs->attributes == LogAttributes::kLogfmt ? "logfmt"
                                                                       : "structured_metadata";
    out += std::string("  attributes: ") + attrs + "\n";
    out += "  default_selector: " + YamlScalar(c.logs->default_selector) + "\n";
  }
  return out;
}

const char* MetricTypeName(MetricType t) {
  // There is no default label, so compilers that check switches over enums can point here when a
  // type is added.
  switch (t) {
    case MetricType::kRate: return "rate";
    case MetricType::kCount: return "count";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kGauge: break;
  }
  return "gauge";
}

std::span<const CatalogFile> BuiltinCatalogFiles() {
  // A view of the generated array, with nothing copied. The count is a symbol of its own because
  // the extern declaration does not give the array's size.
  return {kBuiltinCatalogFiles, kBuiltinCatalogFileCount};
}

Status LoadCatalogFiles(std::span<const CatalogFile> files, Catalog* out) {
  // Built aside, so *out is untouched when any file fails; an empty list of files gives an empty
  // catalog and no error.
  Catalog all;
  std::map<std::string, std::string, std::less<>> definedIn;  // metric -> file
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = files[i].name;
    // A fresh catalog for each file shows which sections that file set, and keeps MergeMapping
    // from silently replacing a row of an earlier file.
    Catalog part;
    if (Status s = MergeMapping(files[i].text, name, &part); !s.ok()) return s;
    // The order of the list matters: only the file at index 0 may set the global sections.
    if (i > 0) {
      // One global table for all files: a later file's would change the
      // labels of every earlier file's rows.
      const char* global = !part.tags.empty()                     ? "tags"
                           : !part.values.empty()                 ? "values"
                           : part.logs.has_value()                ? "logs"
                           : part.unmapped != Unmapped::kTodo     ? "unmapped_metrics"
                                                                  : nullptr;
      if (global != nullptr) {
        return Status::Error(name + ": " + global + ": only " + files[0].name +
                             " has this section (rows use defaults.tags or their own tags)");
      }
    } else {
      all.tags = std::move(part.tags);
      all.values = std::move(part.values);
      all.logs = std::move(part.logs);
      all.unmapped = part.unmapped;
    }
    for (auto& [metric, row] : part.metrics) {
      // With metric x in both a.yaml and b.yaml, read in that order, the error names b.yaml as the
      // place and a.yaml as the first definition.
      if (auto it = definedIn.find(metric); it != definedIn.end()) {
        return Status::Error(name + ": metrics." + metric + ": already defined in " + it->second);
      }
      definedIn.emplace(metric, name);
      all.metrics.emplace(metric, std::move(row));
    }
  }
  *out = std::move(all);
  return Status();
}

const Catalog& BuiltinCatalog() {
  // Initialized by the first call, with other threads waiting for it. The catalog is never
  // deleted, so the reference stays usable even while static objects are destroyed at exit.
  static const Catalog* const catalog = [] {
    auto* c = new Catalog;
    // The form written at build time from these same files; the YAML only
    // in the program that writes it.
    const std::string_view blob = BuiltinCatalogBlob();
    const Status s = blob.empty() ? LoadCatalogFiles(BuiltinCatalogFiles(), c)
                                  : DecodeCatalog(blob, c);
    if (!s.ok()) {
      // The function returns a reference and has no way to report an error, so the reason goes to
      // stderr before the process ends.
      std::fprintf(stderr, "dashlift: built-in catalog: %s\n", s.message().c_str());
      std::abort();
    }
    return c;
  }();
  return *catalog;
}

}  // namespace dashlift::translate
