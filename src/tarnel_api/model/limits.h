#pragma once

// The system's limits on paths, names, values and forms.

#include <cstddef>
#include <cstdint>

namespace tarnel::model {

// Paths: total bytes (after trailing "/" are trimmed in the directory form), bytes of one
// component, and components of one path.
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxPathComponentBytes = 255;
inline constexpr size_t kMaxPathComponents = 64;

// Globs share the path's total limit; their components are unbounded.
inline constexpr size_t kMaxGlobBytes = 4096;

// The canonical variable name, leading "/" included.
inline constexpr size_t kMaxVariableNameBytes = 256;

// Variable values and every form text.
inline constexpr size_t kMaxValueBytes = 1048576;

// Form aliases and field ids.
inline constexpr size_t kMaxIdentifierBytes = 128;

// The text of a form type id and of a tarnel id.
inline constexpr size_t kFormTypeIdBytes = 36;

// The highest permission bits a tarnel entry keeps (rwx for owner, group, others).
inline constexpr uint32_t kMaxPermissions = 0777;

}  // namespace tarnel::model
