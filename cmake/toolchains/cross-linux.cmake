# Shared part of the Debian multiarch cross toolchains: the including file sets
# TW_TRIPLE (GNU triplet), TW_PROCESSOR and TW_QEMU (and TW_QEMU_CPU for a
# processor older than qemu's default; TW_SYSROOT for a target whose libraries
# sit in a root of their own instead of multiarch), then includes this file.
# Compilers come from crossbuild-essential-<arch>; libraries, CMake package
# files and .pc files from the <package>:<arch> -dev packages, which Debian
# installs under /usr/lib/<triplet>. scripts/setup_cross.sh installs both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TW_PROCESSOR})
set(CMAKE_C_COMPILER ${TW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TW_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TW_TRIPLE})

if(TW_SYSROOT)
  if(NOT EXISTS ${TW_SYSROOT}/.tarnwick-packages)
    message(FATAL_ERROR "no target root at ${TW_SYSROOT}: run scripts/setup_sysroot.sh")
  endif()
  # Everything of the target's comes from its root; nothing of the host's.
  set(CMAKE_SYSROOT ${TW_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${TW_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TW_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      ${TW_SYSROOT}/usr/lib/${TW_TRIPLE}/pkgconfig:${TW_SYSROOT}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
else()
  # Multiarch keeps every architecture under one root: search the target's
  # library folders only, and never run a program found there.
  set(CMAKE_FIND_ROOT_PATH /usr/${TW_TRIPLE} /)
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
  set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

  # pkg-config must read the target's .pc files, not the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TW_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Test programs (ctest, gtest discovery) run under qemu-user. The target's
# loader and libraries sit at their multiarch paths on this machine (the
# :<arch> packages), so qemu needs no -L prefix. TARNWICK_EMULATOR tells the
# end-to-end tests how to start the daemon binary (the kernel cannot run it
# without binfmt_misc) and which checks cannot hold under emulation.
find_program(TW_QEMU_PATH ${TW_QEMU} REQUIRED)
# QEMU_CPU is read by qemu-user itself and inherited by the daemons that the
# end-to-end tests start, so they run on the same emulated processor.
# QEMU_LD_PREFIX likewise points qemu at a target root for the loader and
# libraries.
set(tw_qemu_env TARNWICK_EMULATOR=${TW_QEMU_PATH})
if(TW_QEMU_CPU)
  list(APPEND tw_qemu_env QEMU_CPU=${TW_QEMU_CPU})
endif()
if(TW_SYSROOT)
  list(APPEND tw_qemu_env QEMU_LD_PREFIX=${TW_SYSROOT})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ${tw_qemu_env} ${TW_QEMU_PATH})
