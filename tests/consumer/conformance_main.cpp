// A project's own conformance run, built against an installed tree: the kit's library
// (aiservice::conformance) checks the service NAME (argument 1) with the reference service's
// profile, using the installed aiservice-conformance as the helper for its client processes.
// Both paths come from the package (CMake: the imported program and the profile variable;
// pkg-config: its `program` and `profile` variables). Exits 0 when the run passed.
#include <aiservice_conformance/conformance.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  namespace conf = aiservice_conformance;
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer-conformance SERVICE-NAME\n");
    return 2;
  }
  conf::Options options;
  options.serviceName = argv[1];
  options.helperProgram = CONFORMANCE_PROGRAM;
  std::string error;
  if (!conf::parseProfile(REFERENCE_PROFILE, &options.profile, &error)) {
    std::fprintf(stderr, "consumer-conformance: %s\n", error.c_str());
    return 1;
  }
  // The groups that show the library and its helper at work, in a few seconds.
  options.only = {"identity", "wire", "listeners", "profile"};
  options.onResult = [](const conf::Result& result) {
    if (result.outcome != conf::Outcome::kPass)
      std::printf("%s\n", conf::formatLine(result).c_str());
  };
  const conf::Report report = conf::run(options);
  std::printf("consumer-conformance: %s\n", conf::formatSummary(report).c_str());
  std::fflush(stdout);
  // Binder threads may still be inside the platform: no static destructors under them.
  _exit(report.passed() ? 0 : 1);
}
