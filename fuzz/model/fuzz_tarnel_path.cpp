// Path and glob parsing and matching on arbitrary bytes: the input is split at its first NUL
// into a glob and a path. Checks the invariants that the engine and the trees rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/unicode.h"
#include "tarnel_api/model/glob.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/model/variable_name.h"

using namespace tarnel::model;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise_path(std::string_view text) {
  for (bool directory_form : {false, true}) {
    auto api = TarnelPath::from_api(text, directory_form);
    auto stored = TarnelPath::from_stored(text, directory_form);
    check(stored.has_value() ==
          (validate_tarnel_path(text, directory_form).has_value() && tarnel::crypto::is_nfc(text)));
    if (stored) {
      // Accepted stored text is canonical: the caller form keeps it unchanged.
      check(api.has_value() && api->text() == stored->text());
    }
    if (api) {
      // Whatever the caller form keeps reads back as stored text.
      check(tarnel::crypto::is_nfc(api->text()));
      check(TarnelPath::from_stored(api->text(), directory_form).has_value());
      (void)api->is_descendant_of(TarnelPath::root());
      auto parent = api->parent();
      if (api->file_path()) {
        check(api->is_descendant_of(TarnelPath::root()));
        check(parent.has_value());
        if (parent->has_value()) check(api->is_direct_child_of(**parent));
      }
    }
  }
  (void)validate_variable_name(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view glob = input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? input : input.substr(nul + 1);
  exercise_path(input);
  exercise_path(path);
  auto accepted = validate_glob(glob);
  if (accepted) check(validate_glob(*accepted).has_value());
  const bool matched = glob_matches(glob, path);
  // "**/" in front of a glob can only add matches.
  if (matched && accepted) {
    std::string wider = "**/";
    wider += glob;
    check(glob_matches(wider, path));
  }
  return 0;
}
