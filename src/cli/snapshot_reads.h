// Reads of the shared snapshot for the body's commands: the answer the
// service would give a caller who is not a writer, or nothing where the
// snapshot cannot give it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "snapshot_reader.h"

namespace kelvane::cli {

// Every parameter whose name starts with @prefix, sorted by name, as one
// consistent moment of the snapshot; nothing when there is no usable
// snapshot, a read-protected rule may cover a name under @prefix, a value
// is too large for it, or it kept changing.
std::optional<Parameters> list_from_snapshot(const std::string &prefix);

// The snapshot kept open for the values of changed names (watch), so that
// a change costs no call where the snapshot holds the value.
class SnapshotValues {
 public:
  // Opens the snapshot; without one, every name is the service's to read.
  SnapshotValues();
  ~SnapshotValues();
  SnapshotValues(const SnapshotValues &) = delete;
  SnapshotValues &operator=(const SnapshotValues &) = delete;

  // Puts the value of each of @names that the snapshot holds into @values
  // and leaves out those it knows not to exist; returns the names it
  // cannot answer for, to ask the service.
  std::vector<std::string> read(const std::vector<std::string> &names,
                                std::map<std::string, std::string> &values);

 private:
  KelvaneSnapshot *snapshot_ = nullptr;
  std::vector<char> buffer_;
};

}  // namespace kelvane::cli
