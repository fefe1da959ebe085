// The functions of PromQL in Prometheus 2.42, with their argument types.
#ifndef DASHLIFT_PROMQL_FUNCTIONS_H_
#define DASHLIFT_PROMQL_FUNCTIONS_H_

#include <string_view>
#include <vector>

#include "promql/parser.h"

namespace dashlift::promql {

struct Function {
  std::string_view name;
  std::vector<ValueType> args;
  // 0: exactly args; 1: the last argument is optional; -1: the last one
  // repeats (at least args.size() - 1).
  int variadic = 0;
  ValueType returns = ValueType::kVector;
};

// Null for a name Prometheus does not know.
const Function* FindFunction(std::string_view name);
const std::vector<Function>& Functions();

}  // namespace dashlift::promql

#endif  // DASHLIFT_PROMQL_FUNCTIONS_H_
