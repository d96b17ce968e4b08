// A peer for the registry tests: publishes a test object at a signal, so that several processes
// race for one name.
//
//   race NAME GATE WON   start the thread pool, wait until the inherited descriptor GATE reads
//                        end of file, then addService(NAME): exit 3 when refused; when
//                        published, write one byte to the inherited descriptor WON and serve
//                        until killed
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "transport_service.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "race") return 2;
  const int gate = std::atoi(argv[3]);
  const int won = std::atoi(argv[4]);
  ABinderProcess_setThreadPoolMaxThreadCount(2);
  ABinderProcess_startThreadPool();
  AIBinder* object = transport_test::newObject();
  char byte;
  ssize_t n;
  do {
    n = read(gate, &byte, 1);
  } while (n > 0 || (n < 0 && errno == EINTR));
  if (AServiceManager_addService(object, argv[2]) != EX_NONE) {
    AIBinder_decStrong(object);
    return 3;
  }
  const char mark = 'w';
  if (write(won, &mark, 1) != 1) return 4;
  ABinderProcess_joinThreadPool();
  return 0;
}
