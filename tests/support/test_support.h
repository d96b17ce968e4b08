// Helpers shared by the tests.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The number of descriptors open in this process.
int openDescriptorCount();

// True when `fd` names an open descriptor.
bool isOpenDescriptor(int fd);

// A fresh, empty directory under the temporary directory, removed by the caller.
std::string makeTempDirectory();

// Runs `argv` (argv[0] looked up in PATH) with no shell between, so that arguments are passed as
// they are, spaces and all. Appends what it wrote to stdout and stderr to `output`; returns its
// exit status, or -1 when it could not be started or did not exit.
int runProgram(const std::vector<std::string>& argv, std::string* output);

}  // namespace test_support
