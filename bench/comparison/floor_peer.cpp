// The floor's server: answers raw ping-pong round trips (see compare_support.h) on a Unix socket,
// one thread per connection, until its standard input closes.
//
// Usage: compare_floor_peer SOCKET_PATH. Prints "ready" once it listens.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "compare_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  int listenFd = compare::listenUnix(path);
  std::thread([listenFd] { compare::serveFloorListener(listenFd); }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  compare::exitWhenStdinCloses();
}
