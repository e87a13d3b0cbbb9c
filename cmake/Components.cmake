# qvn_component(NAME DIR [DEPS ...]): a static library of every .cpp in DIR (and the
# subfolders listed with SUBDIRS), named qvn_NAME, with the project root on its
# include path. A component without sources yet is an interface library.
function(qvn_component name)
  cmake_parse_arguments(A "" "" "DEPS;SUBDIRS;PRIVATE_DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(s ${A_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${s}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(srcs)
    add_library(qvn_${name} STATIC ${srcs})
    target_include_directories(qvn_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(qvn_${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(qvn_${name} INTERFACE)
    target_include_directories(qvn_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(qvn_${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# qvn_test(NAME SOURCES ... LIBS ... [LABELS ...] [ENV ...] [OWN_DISPLAY]): one GoogleTest
# executable, its cases discovered by ctest. LABELS say which world a test needs (vulkan,
# window, audio). OWN_DISPLAY: a window test that starts an X server of its own, so it need
# not run alone.
function(qvn_test name)
  cmake_parse_arguments(A "OWN_DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  # Window tests read the shared X screen and time their presents: run them alone, so
  # the CPU-rendered Vulkan tests beside them cannot starve their frames.
  if("window" IN_LIST A_LABELS AND NOT A_OWN_DISPLAY)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  # gtest_discover_tests flattens its PROPERTIES, so a list of labels goes last, where
  # its further names cannot pair up with other properties.
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
