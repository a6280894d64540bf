#include "bindings/messages.h"

#include <cstdint>

namespace tarnel::bindings {

bindings_proto::TarnelEntry entry_proto(const toc::TarnelEntry& entry) {
  bindings_proto::TarnelEntry out;
  out.set_path(entry.path.text());
  out.set_kind(static_cast<int32_t>(entry.kind) + 1);
  out.set_size(entry.size);
  out.set_permissions(entry.permissions);
  return out;
}

}  // namespace tarnel::bindings
