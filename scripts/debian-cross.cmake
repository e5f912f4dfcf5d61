# SPDX-License-Identifier: MIT
# Builds for another of Debian's architectures with Debian's own cross compiler and that
# architecture's Qt Core from the package database (Debian's multiarch):
#   cmake -DCMAKE_TOOLCHAIN_FILE=scripts/debian-cross.cmake -DDEBIAN_ARCH=arm64 ...
# scripts/build-cross.sh installs both and builds.
if(NOT DEBIAN_ARCH)
  set(DEBIAN_ARCH $ENV{FUEGEWERK_DEBIAN_ARCH})
endif()
# try_compile runs in a project of its own, which sees the cache through this variable only.
set(ENV{FUEGEWERK_DEBIAN_ARCH} ${DEBIAN_ARCH})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEBIAN_ARCH)

if(DEBIAN_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(triplet aarch64-linux-gnu)
  set(emulator qemu-aarch64-static)
elseif(DEBIAN_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(triplet arm-linux-gnueabihf)
  set(emulator qemu-arm-static)
else()
  message(FATAL_ERROR "DEBIAN_ARCH is arm64 or armhf, not '${DEBIAN_ARCH}'")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_CROSSCOMPILING_EMULATOR ${emulator})
# Qt's tools (moc and the like) are the host's; the tool needs none, but Qt's packages ask.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake)
# The package names its architecture as Debian does.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEBIAN_ARCH})
