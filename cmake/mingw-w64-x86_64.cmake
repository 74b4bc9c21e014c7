# Cross-compiles for 64-bit Windows with MinGW-w64. By default the toolchain that links
# the Universal CRT (x86_64-w64-mingw32ucrt, Debian's g++-mingw-w64-ucrt64), the C
# runtime python.org's CPython uses; KELVANE_MINGW_TRIPLE=x86_64-w64-mingw32 selects
# the older msvcrt one. The posix thread model makes std::thread and std::mutex work.
# The runtime libraries (libgcc, libstdc++, winpthread) are linked statically: programs
# and the module then import only system DLLs (and python312.dll) and run under Wine or
# on Windows without MinGW's DLLs beside them.
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT KELVANE_MINGW_TRIPLE)
  set(KELVANE_MINGW_TRIPLE x86_64-w64-mingw32ucrt)
endif()
set(KELVANE_MINGW_TRIPLE ${KELVANE_MINGW_TRIPLE} CACHE STRING "MinGW-w64 target triple (x86_64-w64-mingw32ucrt or x86_64-w64-mingw32)")
# Debian names the posix variants *-posix where it also ships win32 ones (msvcrt);
# its UCRT compilers are posix only and carry no suffix.
find_program(CMAKE_C_COMPILER NAMES ${KELVANE_MINGW_TRIPLE}-gcc-posix ${KELVANE_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KELVANE_MINGW_TRIPLE}-g++-posix ${KELVANE_MINGW_TRIPLE}-g++ REQUIRED)
set(CMAKE_RC_COMPILER ${KELVANE_MINGW_TRIPLE}-windres)

# Libraries, headers and packages come from the target's tree only; programs (code
# generators and the like) from the build machine. Packages of the build machine that
# are plain headers (pybind11) are found through their own *_DIR variables.
set(CMAKE_FIND_ROOT_PATH /usr/${KELVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run through Wine (ctest and add_test use it).
find_program(KELVANE_WINE_EMULATOR NAMES wine wine64)
if(KELVANE_WINE_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVANE_WINE_EMULATOR})
endif()
