// The fuzz entry points built into the replay test (the list is generated
// from fuzz/*_fuzz.cc at configure time).
#ifndef DASHLIFT_TESTS_FUZZ_TARGETS_H_
#define DASHLIFT_TESTS_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dashlift::fuzzing {

struct Target {
  std::string name;  // "dashboard" for fuzz/dashboard_fuzz.cc
  int (*run)(const uint8_t* data, size_t size);
};

const std::vector<Target>& Targets();

}  // namespace dashlift::fuzzing

#endif  // DASHLIFT_TESTS_FUZZ_TARGETS_H_
