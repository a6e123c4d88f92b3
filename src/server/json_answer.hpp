// An answer body in JSON, written by the records' encoder, with a final newline.
#pragma once

#include <string>

#include "result/json.hpp"

namespace pelmora::server {

template <class T>
std::string jsonAnswer(const T& body) {
  auto text = result::encodeJSON(body);
  return text ? *text + "\n" : std::string("{\"error\":\"internal error\"}\n");
}

}  // namespace pelmora::server
