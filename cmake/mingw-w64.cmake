# Cross-build of the Windows product with mingw-w64 (posix thread model, so std::thread works).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_AR ${TOOLCHAIN_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOOLCHAIN_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries cross-built by scripts/setup live outside the repository; the setup script writes
# the list of their install prefixes (one per package version) into win64-prefixes.cmake.
if(NOT DEFINED TOBRINEL_CACHE)
  if(DEFINED ENV{TOBRINEL_CACHE})
    set(TOBRINEL_CACHE $ENV{TOBRINEL_CACHE})
  else()
    set(TOBRINEL_CACHE $ENV{HOME}/.cache/tobrinel)
  endif()
endif()
set(TOBRINEL_WIN_PREFIXES "")
if(EXISTS ${TOBRINEL_CACHE}/win64-prefixes.cmake)
  include(${TOBRINEL_CACHE}/win64-prefixes.cmake)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX} ${TOBRINEL_WIN_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: libgcc, libstdc++ and winpthread linked in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
