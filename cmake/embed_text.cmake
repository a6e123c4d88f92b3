# Turns a text file into a C++ source that defines a byte array with its content.
# Usage: cmake -DIN=<file> -DOUT=<source> -DNAME=<identifier> [-DNAMESPACE=<ns>] -P embed_text.cmake
# (the namespace defaults to pelmora::result)
# The array always ends with a NUL byte that is not counted in the size, so an empty
# file still gives valid C++. The source is written beside its final name and renamed,
# so an interrupted build never leaves a half-written file that looks up to date.
if(NOT DEFINED IN OR NOT DEFINED OUT OR NOT DEFINED NAME)
  message(FATAL_ERROR "embed_text.cmake needs IN, OUT and NAME")
endif()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE pelmora::result)
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the list into lines of 16 bytes to keep the generated file readable.
# (CMake regular expressions have no counted repetition, so the pattern is spelled out.)
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
get_filename_component(base "${IN}" NAME)
file(WRITE "${OUT}.tmp"
  "// Generated from ${base} at build time; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n"
  "extern const unsigned char ${NAME}[];\n"
  "extern const std::size_t ${NAME}Size;\n"
  "const unsigned char ${NAME}[] = {\n${bytes}0x00};\n"
  "const std::size_t ${NAME}Size = ${size};\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
