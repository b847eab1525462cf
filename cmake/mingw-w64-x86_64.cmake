# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# so std::thread and friends work):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The programs are linked statically: the one .exe runs on a Windows machine
# with nothing installed. x86-64 does its double arithmetic in SSE2 registers
# (no x87, no extended precision), and the project keeps -ffp-contract=off, so
# the Windows build computes the same bits as the Linux one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QV_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_PREFIX}-windres)
set(CMAKE_AR ${QV_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers for the target only from the MinGW sysroot, from
# QV_WIN_DEPS (the scanner's libraries, tools/ci/win-deps.sh) and from
# prefixes given on the command line (the cross-built GoogleTest);
# programs from the build machine.
set(QV_WIN_DEPS "" CACHE PATH "Prefix of the scanner's libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_PREFIX} ${QV_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No libgcc, libstdc++ or winpthread DLLs beside the .exe. SSE2 math is the
# x86-64 default; -mfpmath=sse only says so out loud.
# platform/CMath.cpp replaces sin, cos, sincos, hypot and log10; the MinGW
# runtime keeps sincos in one object with sincosl, which the tests' long
# double references pull in: the first definition, ours (the project's
# libraries come before the runtime's), is the one that counts.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_C_FLAGS_INIT "-mfpmath=sse -msse2")
set(CMAKE_CXX_FLAGS_INIT "-mfpmath=sse -msse2")

# Test programs run under wine on the build machine.
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
