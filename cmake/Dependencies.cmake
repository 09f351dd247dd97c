# Every library the program links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Concurrent Gui)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem regex serialization wserialization thread locale)
find_package(leveldb CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(EXPAT REQUIRED)
# The program reads XML through Expat's UTF-16 build only (libexpat1-dev ships it as libexpatw;
# XML_UNICODE makes XML_Char 16-bit). Both builds export the same symbol names, and libraries that the
# program loads (fontconfig, under Qt's platform plugins) call the UTF-8 build by those names. So the
# UTF-16 build is linked from its static archive with its symbols kept out of the program's dynamic
# symbol table: the program's calls bind to it, every other library's to the UTF-8 build.
find_library(EXPATW_STATIC_LIBRARY NAMES libexpatw.a REQUIRED)
add_library(EXPAT::EXPATW STATIC IMPORTED)
set_target_properties(EXPAT::EXPATW PROPERTIES IMPORTED_LOCATION "${EXPATW_STATIC_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${EXPAT_INCLUDE_DIRS}"
                      INTERFACE_COMPILE_DEFINITIONS XML_UNICODE
                      INTERFACE_LINK_OPTIONS "LINKER:--exclude-libs,libexpatw.a")
# Decoding and sound output of the audio library's stand-in.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
# Tags of local media files, read and written by the parsers of src/media only.
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib>=1.13)
# http-parser has no CMake or pkg-config file of its own.
find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(HttpParser::HttpParser UNKNOWN IMPORTED)
set_target_properties(HttpParser::HttpParser PROPERTIES IMPORTED_LOCATION ${HTTP_PARSER_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${HTTP_PARSER_INCLUDE_DIR})
# The benchmark program (bench/).
find_package(benchmark REQUIRED)
