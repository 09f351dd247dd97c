# Writes the bytes of a binary resource block into a C++ source as one array.
file(READ ${INPUT} bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated: the resource block of the built-in marketplace table.\n"
  "#include \"services/MarketplaceDataResource.h\"\n\n"
  "namespace {\nalignas(8) const unsigned char block[] = {\n${bytes}};\n}\n\n"
  "namespace Kelvra {\nnamespace Marketplace {\n\n"
  "const unsigned char* builtInDataResource()\n{\n    return block;\n}\n\n"
  "} // namespace Marketplace\n} // namespace Kelvra\n")
