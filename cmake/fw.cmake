# Helpers shared by every subsystem's CMakeLists.txt.

# fw_test(NAME src... LIBS lib...): a GoogleTest executable registered with CTest.
# Tests find the repository and the build tree through the FW_SOURCE_DIR
# and FW_BINARY_DIR definitions, also set in their environment
# (tests/support/testenv.cpp).
function(fw_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} fwtestsupport GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()

# fw_fuzzer(NAME src... LIBS lib... [SECONDS n]): a libFuzzer target, built
# only in the clang sanitizer build. CTest runs it for a bounded time over
# the kept regression inputs in fuzz/<NAME>/ beside the calling
# CMakeLists.txt (every input that ever crashed it stays there).
function(fw_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "LIBS" ${ARGN})
  if(NOT FW_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/runfuzz.sh $<TARGET_FILE:${name}>
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name} ${work} ${F_SECONDS})
endfunction()

# fw_bench(NAME src... LIBS lib...): a benchmark program (sources under
# bench/), built in the plain build only and never run by CTest.
function(fw_bench name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  if(NOT FW_BENCH OR FW_SANITIZE)
    return()
  endif()
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
endfunction()

# fw_subsystem(LIB [EXCLUDE file...] [LINK lib...]): the static library LIB
# from every .cpp of the calling folder (less EXCLUDE), linked to LINK and
# registered for the fw executable, with the folder's tests
# (tests/*_test.cpp into LIB_test), fuzzers (fuzz/<name>.cpp, kept inputs in
# fuzz/<name>/) and benchmarks (bench/LIB_*.cpp at the top of the tree).
function(fw_subsystem lib)
  cmake_parse_arguments(S "" "" "EXCLUDE;LINK" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(x ${S_EXCLUDE})
    list(REMOVE_ITEM srcs ${dir}/${x})
  endforeach()
  add_library(${lib} STATIC ${srcs})
  target_link_libraries(${lib} PUBLIC ${S_LINK})
  set_property(GLOBAL APPEND PROPERTY FW_SUBSYSTEM_LIBS ${lib})

  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  if(tests)
    fw_test(${lib}_test ${tests} LIBS ${lib})
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
  foreach(src ${fuzzers})
    get_filename_component(name ${src} NAME_WE)
    fw_fuzzer(${name} ${src} LIBS ${lib})
  endforeach()
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${lib}_*.cpp)
  foreach(src ${benches})
    get_filename_component(name ${src} NAME_WE)
    fw_bench(${name} ${src} LIBS ${lib})
  endforeach()
endfunction()
