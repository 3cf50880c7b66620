# Cross build for 64-bit Windows with Debian's mingw-w64. The posix thread
# model is required: the win32 model of g++ 12 has no std::thread or
# std::mutex, which the port runtime uses.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QTRAVIX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QTRAVIX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QTRAVIX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QTRAVIX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QTRAVIX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the .exe files need no mingw DLLs beside them, under Wine
# or on a Windows machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables (and gtest discovery) run under Wine.
find_program(QTRAVIX_WINE wine)
if(QTRAVIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QTRAVIX_WINE})
endif()

# CLI11 and nlohmann-json are header-only; Debian's host copies serve.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-packages CACHE PATH "")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-packages CACHE PATH "")
