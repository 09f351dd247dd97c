#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Idempotent: installs only what is missing, runs apt-get update once when it must.
set -euo pipefail

PACKAGES=(
  # toolchain (lld links the test executables several times faster than the default linker)
  cmake ninja-build ccache pkg-config g++ lld
  # tests (the helper's endpoint is driven by the curl and openssl programs)
  googletest libgtest-dev libgmock-dev curl openssl
  # the benchmark program
  libbenchmark-dev
  # Qt 5 (QtCore, QtNetwork, QtGui)
  qtbase5-dev
  # Boost 1.74: compiled parts; header-only parts come with libboost-dev
  libboost-dev libboost-serialization-dev libboost-thread-dev libboost-filesystem-dev
  libboost-regex-dev libboost-date-time-dev libboost-locale-dev libboost-iostreams-dev
  libboost-chrono-dev libboost-system-dev
  # storage, search, JSON, tags
  libleveldb-dev libsnappy-dev libclucene-dev rapidjson-dev libtag1-dev
  # crypto, compression, XML (libexpat1-dev also ships the UTF-16 build, libexpatw.a), HTTP
  libssl-dev zlib1g-dev libexpat1-dev libhttp-parser-dev libcurl4-openssl-dev
  # audio decoding and fingerprints behind the platform stand-ins
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libchromaprint-dev
  # sound output of the audio stand-in
  libasound2-dev
  # the tests make their media files with the ffmpeg program
  ffmpeg
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup-deps: all ${#PACKAGES[@]} packages are installed"
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=(sudo)
fi

echo "setup-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq || { echo "setup-deps: apt-get update failed" >&2; exit 1; }
if ! "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "setup-deps: could not install one of: ${missing[*]}" >&2
  for pkg in "${missing[@]}"; do
    apt-cache show "$pkg" >/dev/null 2>&1 || echo "setup-deps: package not available: $pkg" >&2
  done
  exit 1
fi
