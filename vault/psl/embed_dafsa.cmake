# Turns the DAFSA image of the Public Suffix List into a C++ source holding it as a
# byte array, so the list travels inside the program.
# Usage: cmake -DINPUT=<file.dafsa> -DOUTPUT=<file.cpp> -P embed_dafsa.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Lines of 16 bytes keep the generated file readable.
set(bytes "")
set(offset 0)
while(offset LESS hex_length)
    string(SUBSTRING "${hex}" ${offset} 32 line)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," line "${line}")
    string(APPEND bytes "    ${line}\n")
    math(EXPR offset "${offset} + 32")
endwhile()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from the Public Suffix List; do not edit.
#include \"vault/psl_data.hpp\"

namespace corvane::vault {
namespace {
const unsigned char kDafsa[${size}] = {
${bytes}};
}  // namespace

std::span<const unsigned char> psl_dafsa_bytes() noexcept { return kDafsa; }

}  // namespace corvane::vault
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
