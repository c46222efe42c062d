# Cross-builds the 32-bit Windows DLL (TIDEFS.DLL) and programs with
# Debian's mingw-w64 i686 toolchain:
#   cmake -S . -B build/win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TIDEFS_MINGW_PREFIX i686-w64-mingw32)
# The posix thread model: its libstdc++ has std::mutex and std::thread, which
# GoogleTest needs; -static links its winpthread into each binary.
set(CMAKE_C_COMPILER ${TIDEFS_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TIDEFS_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TIDEFS_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TIDEFS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine when it is installed (ctest, test discovery).
find_program(TIDEFS_WINE wine)
if(TIDEFS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TIDEFS_WINE})
endif()

# Release at -O2, not -O3: at -O3 mingw's gcc 12 raises a false -Wrestrict
# inside std::string's operator+ (gcc bug 105329), and warnings are errors.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "C flags of Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "C++ flags of Release builds")

# Every program and DLL carries its own C++ runtime, so nothing but Windows'
# own DLLs is needed beside it: the test programs too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")
