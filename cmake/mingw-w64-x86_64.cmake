# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread model, so
# that std::thread and std::mutex work). The runtime libraries (libgcc, libstdc++,
# winpthread) are linked statically: the programs then import only system DLLs and
# run under Wine or on Windows without MinGW's DLLs beside them.
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kelvane_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kelvane_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kelvane_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_kelvane_mingw_triple}-windres)

# Libraries, headers and packages come from the target's tree only; programs (code
# generators and the like) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_kelvane_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test programs run through Wine (ctest and add_test use it).
find_program(KELVANE_WINE_EMULATOR NAMES wine wine64)
if(KELVANE_WINE_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVANE_WINE_EMULATOR})
endif()
