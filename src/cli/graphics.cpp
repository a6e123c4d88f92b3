#include "cli/graphics.hpp"

namespace pelmora::cli {

int graphicsWorker(std::istream&, std::ostream&, std::ostream& err) {
  err << "graphics worker: graphics tests are not part of this build\n";
  return 1;
}

}  // namespace pelmora::cli
