// The headless core as a program of its own, for tests that need a fresh process per start
// (the log file, the seed import of a second start, crashes): runs the startup sequence and then
// the requests named on the command line, printing each response.
//
//   tess_headless --data DIR --resources DIR --origin URL [--prefetch-delay-ms N]
//                 [get PATH | head PATH | sleep-ms N]...
//
// Output, one block per request: "status N", "header NAME: VALUE" lines, "body LENGTH HASH",
// where HASH is the content hash of the body. Startup failures print "startup failed: TEXT" and
// exit with status 2.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib.h"
#include "protocol.h"
#include "store.h"

int main(int argc, char** argv) {
  tess::StartupOptions options;
  std::vector<std::pair<std::string, std::string>> commands;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", arg.c_str());
        std::exit(64);
      }
      return argv[++i];
    };
    if (arg == "--data") {
      options.data_dir = next();
    } else if (arg == "--resources") {
      options.resource_dir = next();
    } else if (arg == "--origin") {
      options.origin = next();
    } else if (arg == "--prefetch-delay-ms") {
      options.prefetch.initial_delay = std::chrono::milliseconds(std::stol(next()));
    } else if (arg == "get" || arg == "head" || arg == "sleep-ms") {
      commands.emplace_back(arg, next());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 64;
    }
  }

  tess::Runtime runtime;
  auto shell = tess::startup(runtime, options);
  if (!shell) {
    std::printf("startup failed: %s\n", shell.error().text.c_str());
    return 2;
  }
  for (const auto& [command, value] : commands) {
    if (command == "sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
      continue;
    }
    tess::Request request{command == "get" ? "GET" : "HEAD", value, {}, {}};
    auto response = runtime.block_on(tess::handle_request(*shell, std::move(request)));
    std::printf("status %d\n", response.status);
    for (const auto& [name, field] : response.headers) {
      std::printf("header %s: %s\n", name.c_str(), field.c_str());
    }
    std::printf("body %zu %s\n", response.body.size(), tess::content_hash(response.body).c_str());
  }
  std::fflush(stdout);
  // Background tasks still running are abandoned, as at the program's exit.
  std::_Exit(0);
}
