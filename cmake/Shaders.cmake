# qvn_shaders(TARGET SOURCES ...): compiles GLSL sources to SPIR-V with glslc at build time
# and embeds each as `const uint32_t kSpv_<name>[]` / `kSpv_<name>_size` (bytes) in a
# generated library TARGET. A failed compile fails the build.
function(qvn_shaders target)
  set(outs)
  set(decls "#pragma once\n#include <cstddef>\n#include <cstdint>\n")
  foreach(src ${ARGN})
    get_filename_component(fname ${src} NAME)
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" sym ${fname})
    set(spv ${CMAKE_CURRENT_BINARY_DIR}/${fname}.spv)
    set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${fname}.spv.cpp)
    # The depfile makes edits to #included shader files rebuild their users.
    add_custom_command(OUTPUT ${spv}
      COMMAND ${GLSLC} --target-env=vulkan1.1 -O -MD -MF ${spv}.d -o ${spv} ${CMAKE_CURRENT_SOURCE_DIR}/${src}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${src}
      DEPFILE ${spv}.d
      COMMENT "glslc ${src}" VERBATIM)
    add_custom_command(OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -DIN=${spv} -DOUT=${cpp} -DSYM=kSpv_${sym}
              -P ${PROJECT_SOURCE_DIR}/cmake/EmbedSpv.cmake
      DEPENDS ${spv} ${PROJECT_SOURCE_DIR}/cmake/EmbedSpv.cmake VERBATIM)
    list(APPEND outs ${cpp})
    string(APPEND decls "extern const uint32_t kSpv_${sym}[];\nextern const size_t kSpv_${sym}_size;\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen.h.in "${decls}")
  configure_file(${CMAKE_CURRENT_BINARY_DIR}/${target}_gen.h.in
                 ${CMAKE_CURRENT_BINARY_DIR}/include/shaders/${target}.h COPYONLY)
  add_library(${target} STATIC ${outs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/include)
endfunction()
