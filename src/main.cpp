#include <unistd.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/graphics.hpp"
#include "cli/options.hpp"
#include "cli/run.hpp"
#include "cli/supervise.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], pelmora::cli::kGraphicsWorkerArg) == 0) pelmora::cli::graphicsWorkerProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The report goes to standard error with -json; the run itself says so again.
  pelmora::cli::Options seen;
  std::ostringstream ignored;
  pelmora::cli::defineFlags(seen).parse(args, ignored);
  const int reportFd = seen.JSON ? STDERR_FILENO : STDOUT_FILENO;
  return pelmora::cli::supervise(reportFd, [&] {
    int status = pelmora::cli::run(args, std::cin, std::cout, std::cerr);
    std::cout.flush();
    return status;
  });
}
