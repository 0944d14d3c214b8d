# Toolchain for the 64-bit Windows program (the one whose tests run under wine64),
# built on Debian with the mingw-w64 cross compilers of the posix thread
# model (the win32 model has no std::thread or std::mutex) and the codec
# libraries that scripts/windows.sh cross-builds into ORVID_WINDOWS_PREFIX:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DORVID_WINDOWS_PREFIX=<prefix>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ORVID_WINDOWS_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ORVID_WINDOWS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVID_WINDOWS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVID_WINDOWS_TRIPLET}-windres)
set(CMAKE_MC_COMPILER ${ORVID_WINDOWS_TRIPLET}-windmc)

# 64-bit file offsets, and programs that need no DLL of the compiler. (The
# program's wide-character entry, -municode, is set on orvid.exe alone: the
# compiler checks and the test programs have a plain main.)
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The test binaries run under wine64.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# Headers and libraries of the cross-built libraries only (their pkg-config
# files are chosen in CMakeLists.txt).
set(ORVID_WINDOWS_PREFIX "" CACHE PATH "Where scripts/windows.sh installed the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${ORVID_WINDOWS_TRIPLET} ${ORVID_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
