// Helpers shared by the tests.
#pragma once

#include <string>

namespace test_support {

// The number of descriptors open in this process.
int openDescriptorCount();

// True when `fd` names an open descriptor.
bool isOpenDescriptor(int fd);

// A fresh, empty directory under the temporary directory, removed by the caller.
std::string makeTempDirectory();

}  // namespace test_support
