# Turns one binary file into a C++ source that defines it as a byte array.
# Run at build time (cmake -P) so the bytes come from the installed package
# and never live in the repository:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed_file.cmake
# The source defines, in namespace vemlo::ui::embedded,
#   extern const unsigned char <SYMBOL>[];  extern const std::size_t <SYMBOL>_size;
foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")

# 32 bytes a line as one string literal each; adjacent literals concatenate.
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\"\n\"" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include <cstddef>\n"
"namespace vemlo::ui::embedded {\n"
"extern const unsigned char ${SYMBOL}[];\n"
"extern const std::size_t ${SYMBOL}_size;\n"
"// A string literal compiles far faster than a braced list of this length;\n"
"// the terminating NUL it adds is not counted in the size.\n"
"alignas(16) const unsigned char ${SYMBOL}[] =\n\"${hex}\";\n"
"const std::size_t ${SYMBOL}_size = ${size};\n"
"}  // namespace vemlo::ui::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
