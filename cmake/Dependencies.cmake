# Every library the program links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Concurrent Gui)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem regex serialization wserialization thread locale)
find_package(leveldb CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(EXPAT REQUIRED)
# The program reads XML through Expat's UTF-16 build only: both builds export the same symbols, so one
# program cannot link both. libexpat1-dev ships it as libexpatw; XML_UNICODE makes XML_Char 16-bit.
find_library(EXPATW_LIBRARY NAMES expatw REQUIRED)
add_library(EXPAT::EXPATW UNKNOWN IMPORTED)
set_target_properties(EXPAT::EXPATW PROPERTIES IMPORTED_LOCATION "${EXPATW_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${EXPAT_INCLUDE_DIRS}"
                      INTERFACE_COMPILE_DEFINITIONS XML_UNICODE)
