// pelmora-server: the results service that pelmora clients send their runs to.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/config.hpp"
#include "server/serve.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cfg = pelmora::server::parseConfig(args, [](const char* name) { return std::getenv(name); });
  if (!cfg) {
    std::fprintf(stderr, "%s\n%s", cfg.error().text().c_str(), pelmora::server::usage().c_str());
    return 2;
  }
  if (cfg->help) {
    std::fputs(pelmora::server::usage().c_str(), stdout);
    return 0;
  }
  return pelmora::server::Serve(*cfg, stderr);
}
