# Writes a C++ header holding the bytes of INPUT as `inline constexpr unsigned char NAME[]`.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n#pragma once\n"
  "inline constexpr unsigned char ${NAME}[] = {${bytes}};\n")
