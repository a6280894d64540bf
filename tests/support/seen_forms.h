#pragma once

#include <map>
#include <string>

namespace tarnel::engine {
class TarnelCore;
}  // namespace tarnel::engine

namespace tarnel::test_support {

// The forms of a handle as text, so that a test can compare whole states: every definition
// under its tree key and every record under its path, each as one line of its fields
// (secret values copied out too; only tests may do that), or, when they could not be read,
// what the read said.
struct SeenForms {
  std::map<std::string, std::string> definitions;
  std::map<std::string, std::string> records;
  std::string error;
  friend bool operator==(const SeenForms&, const SeenForms&) = default;
};

SeenForms seen_forms(const engine::TarnelCore& t);

}  // namespace tarnel::test_support
