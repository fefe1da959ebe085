// Reading the providers' response bodies the forgiving way the services
// need: keys matched without regard to case, unknown keys skipped, null as
// absent, a value of the wrong kind an error naming the field.
#ifndef DASHLIFT_AI_VIEW_H_
#define DASHLIFT_AI_VIEW_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/status.h"
#include "json/reader.h"

namespace dashlift::ai {

// Calls fn(index, value) for each member of object v whose key is one of
// names (index into names). null reads as an empty object. field names v in
// errors; empty for the whole response.
template <typename F>
Status readObject(const json::Node& v, std::string_view field,
                  std::initializer_list<std::string_view> names, F fn) {
  if (v.is_null()) return Status();
  if (!v.is_object()) {
    if (field.empty()) {
      return Status::Error("json: cannot unmarshal " + json::KindName(v) +
                           " into the response object");
    }
    return json::KindError(v, field, "object");
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    const int idx = json::FieldIndex(it.key(), names);
    if (idx < 0) continue;
    Status s = fn(idx, it.value());
    if (!s.ok()) return s;
  }
  return Status();
}

}  // namespace dashlift::ai

#endif  // DASHLIFT_AI_VIEW_H_
