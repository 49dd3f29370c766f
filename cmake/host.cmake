# Programs for this machine inside the Windows tree: the same sources built against libX11 with
# the host compiler, to compare the Windows build with, and test drivers that watch the Windows
# programs from outside. The cross toolchain cannot build these, so they are plain commands.
#
#   vramtally_host_executable(NAME SOURCES files... [INCLUDES dirs...] [DEFINES defs...]
#                             [LIBS flags...])
# builds ${CMAKE_CURRENT_BINARY_DIR}/NAME and sets NAME_PATH in the caller's scope.
find_program(VRAMTALLY_HOST_CXX NAMES g++ c++ REQUIRED)

function(vramtally_host_executable name)
  cmake_parse_arguments(HOST "" "" "SOURCES;INCLUDES;DEFINES;LIBS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(flags -std=c++17 -O1 -Wall -Wextra)
  foreach(dir IN LISTS HOST_INCLUDES)
    list(APPEND flags -I${dir})
  endforeach()
  foreach(def IN LISTS HOST_DEFINES)
    list(APPEND flags -D${def})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VRAMTALLY_HOST_CXX} ${flags} ${HOST_SOURCES} -o ${out} ${HOST_LIBS} -pthread
    DEPENDS ${HOST_SOURCES}
    IMPLICIT_DEPENDS CXX ${HOST_SOURCES}
    COMMENT "Building ${name} for this machine with the host compiler"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set(${name}_PATH ${out} PARENT_SCOPE)
endfunction()
