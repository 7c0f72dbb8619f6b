// Reads of the shared snapshot for the body's commands: the answer the
// service would give a caller who is not a writer, or nothing where the
// snapshot cannot give it.
#pragma once

#include <optional>
#include <string>

#include "output.h"

namespace kelvane::cli {

// Every parameter whose name starts with @prefix, sorted by name, as one
// consistent moment of the snapshot; nothing when there is no usable
// snapshot, a read-protected rule may cover a name under @prefix, a value
// is too large for it, or it kept changing.
std::optional<Parameters> list_from_snapshot(const std::string &prefix);

}  // namespace kelvane::cli
