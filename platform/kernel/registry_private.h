// What the registry's file reader and writer need from the tree beyond the
// public interface: opens that are not subject to fault injection (a file
// load is not an open by a component under test) and the volatile flag.
#pragma once

#include "zx/registry.h"

namespace zx::registry::detail {

// Opens (create: creates with every missing intermediate key) without
// asking the fault injector.
NTSTATUS OpenUnfaulted(const std::u16string& kernelPath, bool create, Key* key);
bool IsVolatile(const Key& key);

}  // namespace zx::registry::detail
