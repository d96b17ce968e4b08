// Sends this process's stderr (descriptor 2) to a file while a capture lives, so that a test can
// read what the platform logged, or hand the file to a peer it starts (a child inherits
// descriptor 2 as it is when it starts).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace test_support {

class StderrCapture {
 public:
  // Captures into a file of its own in a fresh temporary directory, both removed at the end.
  StderrCapture() : directory_(makeTempDirectory()), path_(directory_ + "/stderr") { start(); }
  // Captures into `path` (created or emptied), which stays after the capture for the caller.
  explicit StderrCapture(std::string path) : path_(std::move(path)) { start(); }

  ~StderrCapture() {
    restore();
    if (!directory_.empty()) {
      unlink(path_.c_str());
      rmdir(directory_.c_str());
    }
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // False when the file could not be opened (stderr is then left as it was).
  bool capturing() const { return saved_ >= 0; }
  const std::string& path() const { return path_; }

  // Gives descriptor 2 back; what was captured stays readable until the end.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  // What was written so far.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The number of lines that hold `needle`.
  int linesWith(const std::string& needle) const {
    int count = 0;
    for (const std::string& line : lines()) count += line.find(needle) != std::string::npos;
    return count;
  }

 private:
  void start() {
    std::fflush(stderr);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return;
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (saved_ >= 0 && dup2(file, 2) < 0) {
      close(saved_);
      saved_ = -1;
    }
    close(file);
  }

  std::string directory_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace test_support
