# Turns the binary model file IN into a C++ source OUT holding it as a byte array.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from the model file at build time.\n#include \"model_data.h\"\nnamespace pupil {\nalignas(8) const uint8_t kEmbeddedModel[] = {\n${bytes}\n0};\nconst size_t kEmbeddedModelSize = ${size};\n}  // namespace pupil\n")
file(RENAME "${OUT}.tmp" "${OUT}")
