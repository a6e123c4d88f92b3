// pelmora-server: the results service that pelmora clients send their runs to.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/admin.hpp"
#include "server/config.hpp"
#include "server/serve.hpp"

namespace {

// Where the operator's command begins: the first word that is not a setting or its
// value ("admin"), or the end.
std::size_t commandStart(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "admin") return i;
    if (a.empty() || a[0] != '-') return args.size();
    bool takesValue = a.find('=') == std::string::npos && a != "-h" && a != "-help" && a != "--help";
    if (takesValue) ++i;
  }
  return args.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> all(argv + 1, argv + argc);
  auto at = commandStart(all);
  std::vector<std::string> args(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at));
  auto cfg = pelmora::server::parseConfig(args, [](const char* name) { return std::getenv(name); });
  if (!cfg) {
    std::fprintf(stderr, "%s\n%s", cfg.error().text().c_str(), pelmora::server::usage().c_str());
    return 2;
  }
  if (cfg->help) {
    std::fputs(pelmora::server::usage().c_str(), stdout);
    return 0;
  }
  if (at < all.size())
    return pelmora::server::Admin(
        *cfg, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(at) + 1, all.end()), stdout, stderr);
  return pelmora::server::Serve(*cfg, stderr);
}
