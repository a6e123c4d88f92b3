/*
 * Passes the title raw to page(), which escapes it; heading and text are escaped here.
 */
#include "server/pages/pages.hpp"

#include "server/pages/frame.hpp"

namespace pelmora::server::pages {

std::string messagePage(const std::string& title, const std::string& text) {
  return page(title, "<h1>" + escape(title) + "</h1><p>" + escape(text) + "</p>");
}

}  // namespace pelmora::server::pages
