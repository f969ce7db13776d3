// larkspur_cloudstub: the cloud stand-in as a program, for tests in other
// processes and for trying the account screens by hand. Prints its address,
// serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/cloud/cloudstub.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
      continue;
    }
    std::fprintf(stderr, "usage: larkspur_cloudstub [--port N]\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  larkspur::cloudstub::CloudStub stub;
  if (stub.Start(port) < 0) {
    std::fprintf(stderr, "larkspur_cloudstub: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("larkspur_cloudstub: %s\n", stub.BaseURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  stub.Stop();
  return 0;
}
