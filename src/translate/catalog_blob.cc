#include "translate/catalog_blob.h"

#include <cstdint>
#include <cstring>

namespace dashlift::translate {
namespace {

// Bumped whenever the layout or the Catalog's fields change.
constexpr std::string_view kMagic = "dashlift-catalog-3\n";

void putSize(std::string* out, uint64_t n) {
  while (n >= 0x80) {
    out->push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out->push_back(static_cast<char>(n));
}

void putString(std::string* out, std::string_view s) {
  putSize(out, s.size());
  out->append(s);
}

void putTable(std::string* out, const NameTable& t) {
  putSize(out, t.size());
  for (const auto& [k, v] : t) {
    putString(out, k);
    putString(out, v);
  }
}

void putDouble(std::string* out, double d) {
  char bytes[sizeof d];
  std::memcpy(bytes, &d, sizeof d);
  out->append(bytes, sizeof d);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == in_.size(); }

  uint64_t size() {
    uint64_t n = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return fail();
      const auto b = static_cast<unsigned char>(in_[pos_++]);
      n |= uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) return n;
    }
    return fail();
  }

  std::string_view bytes(uint64_t n) {
    if (!ok_ || n > in_.size() - pos_) {
      fail();
      return {};
    }
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  std::string string() { return std::string(bytes(size())); }

  // A count of items that each take at least one byte: a larger one is
  // corrupt, and would otherwise reserve memory for nothing.
  uint64_t count() {
    const uint64_t n = size();
    if (n > in_.size() - pos_) return fail();
    return n;
  }

  bool flag() {
    const uint64_t b = size();
    if (b > 1) fail();
    return b == 1;
  }

  uint64_t small(uint64_t max) {
    const uint64_t v = size();
    if (v > max) return fail();
    return v;
  }

  double number() {
    std::string_view b = bytes(sizeof(double));
    double d = 0;
    if (ok_) std::memcpy(&d, b.data(), sizeof d);
    return d;
  }

  NameTable table() {
    NameTable t;
    for (uint64_t n = count(); ok_ && n > 0; --n) {
      std::string k = string();
      std::string v = string();
      if (!ok_) break;
      // Written in order: hinting the end makes each insert constant time.
      if (!t.empty() && !(t.rbegin()->first < k)) {
        fail();
        break;
      }
      t.emplace_hint(t.end(), std::move(k), std::move(v));
    }
    return t;
  }

 private:
  uint64_t fail() {
    ok_ = false;
    pos_ = in_.size();
    return 0;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string EncodeCatalog(const Catalog& c) {
  std::string out(kMagic);
  putSize(&out, c.metrics.size());
  for (const auto& [name, row] : c.metrics) {
    putString(&out, name);
    putString(&out, row.prometheus);
    putString(&out, row.matcher);
    putSize(&out, row.count);
    putSize(&out, row.namespaced);
    putSize(&out, row.nodeJoin);
    putSize(&out, row.matcherDefault);
    putSize(&out, static_cast<uint64_t>(row.type));
    putDouble(&out, row.scale);
    putTable(&out, row.tags);
    putSize(&out, row.alternatives.size());
    for (const std::string& a : row.alternatives) putString(&out, a);
  }
  putTable(&out, c.tags);
  putTable(&out, c.values);
  putSize(&out, static_cast<uint64_t>(c.unmapped));
  putSize(&out, c.logs.has_value());
  if (c.logs) {
    putTable(&out, c.logs->stream_labels);
    putSize(&out, static_cast<uint64_t>(c.logs->attributes));
    putString(&out, c.logs->default_selector);
  }
  putSize(&out, c.display);
  return out;
}

Status DecodeCatalog(std::string_view blob, Catalog* out) {
  if (blob.substr(0, kMagic.size()) != kMagic) {
    return Status::Error("not an encoded catalog of this version");
  }
  Reader r(blob.substr(kMagic.size()));
  Catalog c;
  for (uint64_t n = r.count(); r.ok() && n > 0; --n) {
    std::string name = r.string();
    MetricRow row;
    row.prometheus = r.string();
    row.matcher = r.string();
    row.count = r.flag();
    row.namespaced = r.flag();
    row.nodeJoin = r.flag();
    row.matcherDefault = r.flag();
    row.type = static_cast<MetricType>(r.small(static_cast<uint64_t>(MetricType::kHistogram)));
    row.scale = r.number();
    row.tags = r.table();
    for (uint64_t k = r.count(); r.ok() && k > 0; --k) row.alternatives.push_back(r.string());
    if (!r.ok()) break;
    if (!c.metrics.empty() && !(c.metrics.rbegin()->first < name)) {
      return Status::Error("encoded catalog: metrics out of order");
    }
    c.metrics.emplace_hint(c.metrics.end(), std::move(name), std::move(row));
  }
  c.tags = r.table();
  c.values = r.table();
  c.unmapped = static_cast<Unmapped>(r.small(static_cast<uint64_t>(Unmapped::kUnderscore)));
  if (r.flag()) {
    LogsConfig logs;
    logs.stream_labels = r.table();
    logs.attributes =
        static_cast<LogAttributes>(r.small(static_cast<uint64_t>(LogAttributes::kLogfmt)));
    logs.default_selector = r.string();
    c.logs = std::move(logs);
  }
  c.display = r.flag();
  if (!r.ok()) return Status::Error("encoded catalog: truncated or malformed");
  if (!r.atEnd()) return Status::Error("encoded catalog: trailing bytes");
  *out = std::move(c);
  return Status();
}

}  // namespace dashlift::translate
