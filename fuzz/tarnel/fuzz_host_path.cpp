// Entry paths and symlink targets from arbitrary bytes, mapped below a root: every accepted
// path must land strictly below the root in plain components, and every link text, resolved
// from the link's own directory, must reach its target without ever climbing above the root.
// The input is split at its first NUL into an entry path and a symlink target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/host_files.h"

using namespace tarnel::engine;

namespace {

constexpr std::string_view kRoot = "/fuzz/root";

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t slash = text.find('/', start);
    const size_t end = slash == std::string_view::npos ? text.size() : slash;
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

void check_destination(std::string_view entry) {
  auto d = checked_destination(kRoot, entry);
  if (!d) return;
  check(d->host_path.size() > kRoot.size() + 1);
  check(d->host_path.compare(0, kRoot.size() + 1, std::string(kRoot) + "/") == 0);
  check(d->host_path.substr(kRoot.size() + 1) == d->relative);
  for (auto part : split(d->relative))
    check(!part.empty() && part != "." && part != "..");
  check(!d->name().empty() && d->name().find('/') == std::string_view::npos);
}

void check_link(std::string_view link, std::string_view target) {
  auto text = relative_symlink_text(link, target);
  if (!text) return;
  check(!text->empty() && text->front() != '/');
  // The text is made from the paths' NFC forms.
  auto link_nfc = tarnel::model::TarnelPath::from_api(link, false);
  auto target_nfc = tarnel::model::TarnelPath::from_api(target, false);
  check(link_nfc.has_value() && target_nfc.has_value());
  auto resolved = split(link_nfc->view().substr(1));
  resolved.pop_back();
  for (auto part : split(*text)) {
    if (part == "..") {
      check(!resolved.empty());  // never above the root
      resolved.pop_back();
    } else if (part != ".") {
      check(!part.empty());
      resolved.push_back(part);
    }
  }
  std::string reached;
  for (auto part : resolved) {
    reached += '/';
    reached += part;
  }
  check(reached == target_nfc->text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view entry = input.substr(0, nul);
  const std::string_view target = nul == std::string_view::npos ? "/t" : input.substr(nul + 1);
  check_destination(entry);
  check_destination(target);
  check_link(entry, target);
  return 0;
}
