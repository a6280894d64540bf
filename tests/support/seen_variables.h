#pragma once

#include <map>
#include <string>

#include "tarnel_api/model/variable_sensitivity.h"

namespace tarnel::engine {
class TarnelCore;
}  // namespace tarnel::engine

namespace tarnel::test_support {

// A variable as a reader sees it. A secret's text is copied out too, so that a test can
// compare whole states; only tests may do that.
struct SeenVariable {
  model::VariableSensitivity sensitivity;
  std::string text;
  friend bool operator==(const SeenVariable&, const SeenVariable&) = default;
};

// Every variable of a handle by name, or, when they could not be read, what the read said.
struct SeenVariables {
  std::map<std::string, SeenVariable> values;
  std::string error;
  friend bool operator==(const SeenVariables&, const SeenVariables&) = default;
};

SeenVariables seen_variables(const engine::TarnelCore& t);

}  // namespace tarnel::test_support
