# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DQV_AARCH64_SYSROOT=/path/to/sysroot
# The C and C++ runtime come with the cross compiler (/usr/aarch64-linux-gnu).
# The scanner's libraries and GoogleTest come from Debian's arm64 packages
# unpacked into QV_AARCH64_SYSROOT (tools/ci/arm.sh makes it); their -dev
# packages are never installed on the build machine, whose libc stays as it is.
#
# AArch64 has fused multiply-add instructions and GCC would use them by
# default; the project's -ffp-contract=off keeps every a*b+c two rounded
# operations, so this build computes the same bits as the x86-64 one
# (tools/ci/arm.sh checks the detector's code for them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QV_AARCH64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QV_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_AARCH64_TRIPLE}-g++)
set(CMAKE_AR ${QV_AARCH64_TRIPLE}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_AARCH64_TRIPLE}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${QV_AARCH64_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${QV_AARCH64_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${QV_AARCH64_TRIPLE}-strip CACHE FILEPATH "")

# try_compile projects read this file again: pass the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_AARCH64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_AARCH64_TRIPLE})
if(QV_AARCH64_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QV_AARCH64_SYSROOT})
  set(_qv_libdir ${QV_AARCH64_SYSROOT}/usr/lib/${QV_AARCH64_TRIPLE})
  # The libraries' headers before the build machine's /usr/include, which
  # Debian's cross compiler also searches. The sysroot holds no C library
  # headers (the cross compiler's are the ones), so nothing there stands in
  # the way of the C++ library's #include_next.
  # -Wno-psabi: GCC's notes that the passing of pairs changed in GCC 10; the
  # whole program is built by one compiler.
  set(CMAKE_C_FLAGS_INIT "-isystem ${QV_AARCH64_SYSROOT}/usr/include -Wno-psabi")
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${QV_AARCH64_SYSROOT}/usr/include -Wno-psabi")
  # The libraries' own dependencies (libsndfile's codecs, httplib's TLS and
  # compression) are found by the linker in the sysroot too.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-L${_qv_libdir} -Wl,-rpath-link,${_qv_libdir} -Wl,-rpath-link,${QV_AARCH64_SYSROOT}/lib/${QV_AARCH64_TRIPLE}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
  # pkg-config reads the sysroot's .pc files and puts the sysroot before
  # their paths.
  set(ENV{PKG_CONFIG_LIBDIR} "${_qv_libdir}/pkgconfig:${QV_AARCH64_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QV_AARCH64_SYSROOT}")
  unset(ENV{PKG_CONFIG_PATH})

  # Test programs and GoogleTest's listing of them run under qemu-user,
  # which takes the ARM loader and libraries from the sysroot; so do the
  # programs the tests start (the scanner's workers and the end-to-end
  # tests' children), through QV_TEST_LAUNCHER, a script that gives qemu the
  # sysroot (the tests get it as QUELVARN5_WORKER_LAUNCHER).
  find_program(QV_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
  get_property(_qv_in_try GLOBAL PROPERTY IN_TRY_COMPILE)
  if(QV_QEMU_AARCH64 AND NOT _qv_in_try)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_AARCH64} -L ${QV_AARCH64_SYSROOT})
    set(QV_TEST_LAUNCHER ${CMAKE_BINARY_DIR}/qemu-aarch64-sysroot)
    file(WRITE ${QV_TEST_LAUNCHER}
         "#!/bin/sh\nQEMU_LD_PREFIX='${QV_AARCH64_SYSROOT}' exec '${QV_QEMU_AARCH64}' \"$@\"\n")
    file(CHMOD ${QV_TEST_LAUNCHER} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
