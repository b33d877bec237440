# Writes the file IN as a C array NAME into OUT, with a 0 byte at the end.
#   cmake -DIN=file -DOUT=file.inc -DNAME=ARRAY -P embed.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "static const unsigned char ${NAME}[] = {${bytes}0x00};\n")
