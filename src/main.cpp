#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/graphics.hpp"
#include "cli/run.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], pelmora::cli::kGraphicsWorkerArg) == 0) pelmora::cli::graphicsWorkerProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = pelmora::cli::run(args, std::cin, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
