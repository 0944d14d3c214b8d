# Toolchain for the 32-bit Windows program (the one that ships),
# built on Debian with the mingw-w64 cross compilers of the posix thread
# model (the win32 model has no std::thread or std::mutex) and the codec
# libraries that scripts/windows.sh cross-builds into ORVID_WINDOWS_PREFIX:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DORVID_WINDOWS_PREFIX=<prefix>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ORVID_WINDOWS_TRIPLET i686-w64-mingw32)

set(CMAKE_C_COMPILER ${ORVID_WINDOWS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVID_WINDOWS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVID_WINDOWS_TRIPLET}-windres)
set(CMAKE_MC_COMPILER ${ORVID_WINDOWS_TRIPLET}-windmc)

# 64-bit file offsets, and programs that need no DLL of the compiler. (The
# program's wide-character entry, -municode, is set on orvid.exe alone: the
# compiler checks and the test programs have a plain main.)
# The 32-bit C library headers keep a 32-bit time_t unless asked, which
# would wrap the clock in 2038.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Headers and libraries of the cross-built libraries only (their pkg-config
# files are chosen in CMakeLists.txt).
set(ORVID_WINDOWS_PREFIX "" CACHE PATH "Where scripts/windows.sh installed the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${ORVID_WINDOWS_TRIPLET} ${ORVID_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
