# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC with the
# posix thread model, for std::thread and C++20 coroutines). The libraries
# come from VEMLO_WINDOWS_PREFIX, which tools/windows-deps.sh builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VEMLO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEMLO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEMLO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VEMLO_MINGW_HOST}-windres)
set(CMAKE_AR ${VEMLO_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VEMLO_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

set(VEMLO_WINDOWS_PREFIX "" CACHE PATH "The Windows libraries (tools/windows-deps.sh prints it)")
set(CMAKE_FIND_ROOT_PATH ${VEMLO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One file per program: the C and C++ run times and winpthreads linked in,
# so only Windows' own DLLs are needed; symbols stripped (tens of MB).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -s")
# Tests run through Wine from CTest and gtest_discover_tests.
set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE STRING "")
