# Cross-compiles trimora.exe for 64-bit Windows with Debian's MinGW-w64 (posix threads:
# the win32 flavour has no std::mutex/std::thread).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DCMAKE_BUILD_TYPE=Release -DTRIMORA_TESTS=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRIMORA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TRIMORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRIMORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TRIMORA_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TRIMORA_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TRIMORA_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TRIMORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only libraries come from the build machine's /usr/include, but that folder
# must never be searched whole: its glibc headers would shadow MinGW's. A folder of links
# to just those libraries stands in for it. Try-compiles inherit the folder's path.
if(NOT TRIMORA_WIN_INCLUDE)
  set(TRIMORA_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
  foreach(lib nlohmann fmt boost)
    if(NOT EXISTS /usr/include/${lib})
      message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/deps windows")
    endif()
    if(NOT EXISTS ${TRIMORA_WIN_INCLUDE}/${lib})
      file(MAKE_DIRECTORY ${TRIMORA_WIN_INCLUDE})
      file(CREATE_LINK /usr/include/${lib} ${TRIMORA_WIN_INCLUDE}/${lib} SYMBOLIC)
    endif()
  endforeach()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRIMORA_WIN_INCLUDE)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${TRIMORA_WIN_INCLUDE})

# Everything the exe needs is linked in: it runs with nothing but ffmpeg beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
