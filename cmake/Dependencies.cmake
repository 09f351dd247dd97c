# Every library the program links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Concurrent Gui)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem regex serialization wserialization thread locale)
find_package(leveldb CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(EXPAT REQUIRED)
# Decoding and sound output of the audio library's stand-in.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
