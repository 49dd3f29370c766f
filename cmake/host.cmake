# Programs for this machine inside the Windows tree: the same sources built against libX11 with
# the host compiler, to compare the Windows build with, and test drivers that watch the Windows
# programs from outside. The cross toolchain cannot build these, so they are plain commands.
#
#   vramtally_host_executable(NAME SOURCES files... [INCLUDES dirs...] [DEFINES defs...]
#                             [LIBS flags...])
# builds ${CMAKE_CURRENT_BINARY_DIR}/NAME and sets NAME_PATH in the caller's scope.
find_program(VRAMTALLY_HOST_CXX NAMES g++ c++ REQUIRED)
# The framework's X side draws text through Xft and composites through XRender.
find_program(VRAMTALLY_HOST_PKG_CONFIG NAMES pkg-config REQUIRED)
execute_process(COMMAND ${VRAMTALLY_HOST_PKG_CONFIG} --cflags xft fontconfig xrender
                OUTPUT_VARIABLE VRAMTALLY_HOST_XFT_CFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${VRAMTALLY_HOST_PKG_CONFIG} --libs xft fontconfig xrender
                OUTPUT_VARIABLE VRAMTALLY_HOST_XFT_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(VRAMTALLY_HOST_XFT_CFLAGS)
separate_arguments(VRAMTALLY_HOST_XFT_LIBS)

function(vramtally_host_executable name)
  cmake_parse_arguments(HOST "" "" "SOURCES;INCLUDES;DEFINES;LIBS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(flags -std=c++17 -O1 -Wall -Wextra ${VRAMTALLY_HOST_XFT_CFLAGS})
  foreach(dir IN LISTS HOST_INCLUDES)
    list(APPEND flags -I${dir})
  endforeach()
  foreach(def IN LISTS HOST_DEFINES)
    list(APPEND flags -D${def})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VRAMTALLY_HOST_CXX} ${flags} ${HOST_SOURCES} -o ${out} ${HOST_LIBS} ${VRAMTALLY_HOST_XFT_LIBS} -pthread
    DEPENDS ${HOST_SOURCES}
    IMPLICIT_DEPENDS CXX ${HOST_SOURCES}
    COMMENT "Building ${name} for this machine with the host compiler"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set(${name}_PATH ${out} PARENT_SCOPE)
endfunction()
