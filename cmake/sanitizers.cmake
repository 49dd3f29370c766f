# Whether a program may carry the C++ runtime inside it: g++ without the sanitizers, whose
# runtimes want the shared one.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32 AND NOT VRAMTALLY_SANITIZE
   AND NOT VRAMTALLY_FUZZ)
  set(VRAMTALLY_STATIC_CXX_RUNTIME ON)
else()
  set(VRAMTALLY_STATIC_CXX_RUNTIME OFF)
endif()

# Address and undefined-behaviour sanitizers for the whole build (tests use this).
if(VRAMTALLY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzzing: coverage for libFuzzer in every object; only the fuzz targets link its main.
if(VRAMTALLY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VRAMTALLY_FUZZ needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
