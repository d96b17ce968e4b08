// What the registry's units share (service_manager.cpp, registry_directory.cpp, registry_list.cpp).
#pragma once

#include <string>

namespace binder_host::internal {

// "" when the registry directory `directory` can be used (ours, a directory, no group or other
// access); else the reason, which says what to do. `create`: make it (mode 0700) when missing.
// `missing` is set when it does not exist (and was not created). The one place these rules live,
// for publication, look-up and listing alike.
std::string checkRegistryDirectory(const std::string& directory, bool create, bool* missing);

// The registry directory for the environment, with the fallback resolved (and, when `create`,
// made). "" with the reason when there is none to be had.
std::string resolveRegistryDirectory(bool create, std::string* reason);

}  // namespace binder_host::internal
