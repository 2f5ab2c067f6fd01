# Warnings are errors for our own code only; third-party headers come in as SYSTEM.
function(varnel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-error=deprecated-declarations)
endfunction()

# Sanitizer builds (VARNEL_SANITIZE). AddressSanitizer covers every target. UndefinedBehavior-
# Sanitizer instruments the layers without coroutines and their tests; everything links its
# runtime so those layers can report.
string(REPLACE "," ";" varnel_sanitize_list "${VARNEL_SANITIZE}")
foreach(s IN LISTS varnel_sanitize_list)
  if(NOT s MATCHES "^(address|undefined)$")
    message(FATAL_ERROR "VARNEL_SANITIZE: unknown sanitizer '${s}' (address, undefined)")
  endif()
endforeach()
if("address" IN_LIST varnel_sanitize_list)
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()
set(varnel_ubsan_targets pqc varnel_core varnel_pq_ratchet varnel_crypto varnel_kest varnel_models
  pqc_tests pq_ratchet_tests crypto_tests kest_tests models_tests)
if("undefined" IN_LIST varnel_sanitize_list)
  add_link_options(-fsanitize=undefined)
endif()
function(varnel_sanitize target)
  if("undefined" IN_LIST varnel_sanitize_list AND target IN_LIST varnel_ubsan_targets)
    target_compile_options(${target} PRIVATE -fsanitize=undefined -fno-sanitize-recover=undefined)
  endif()
endfunction()

# varnel_library(<name> [SHARED] DIRS <dir>... LIBS <lib>...)
# A library of every .cpp in the given folders (globbed, so new files join on the next configure
# without touching this file). Static unless SHARED: the layers that hold process-wide objects
# (channel registry, async context slot, process log) are shared, so the host program and the
# App library it loads use one copy of each.
function(varnel_library name)
  cmake_parse_arguments(ARG "SHARED" "" "DIRS;LIBS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp")
    list(APPEND srcs ${found})
  endforeach()
  if(srcs)
    if(ARG_SHARED)
      add_library(${name} SHARED ${srcs})
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/app)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    varnel_warnings(${name})
    varnel_sanitize(${name})
  else()
    # A layer whose sources have not been written yet still links as an empty interface.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/app)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# varnel_test(<name> LABEL <label> DIRS <dir>... LIBS <lib>... [SUPPORT <lib>] [FILTER <filter>])
# One GoogleTest executable of every .cpp in the given folders, registered with CTest and
# labelled so that `ctest -L <label>` runs one subsystem. SUPPORT replaces the default test
# support library (and its main()), e.g. by one that creates a QApplication. FILTER, a GoogleTest
# filter, limits the cases registered (e.g. to leave out those registered under another display).
function(varnel_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;SUPPORT;FILTER" "DIRS;LIBS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp")
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${srcs})
  if(NOT ARG_SUPPORT)
    set(ARG_SUPPORT varnel_test_support)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${ARG_SUPPORT} GTest::gtest GTest::gmock)
  # Test code itself is built without optimisation: it compiles about three times faster, and
  # the libraries it tests keep the build's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  target_compile_definitions(${name} PRIVATE
    VARNEL_TESTVECTORS_DIR="${VARNEL_TESTVECTORS_DIR}")
  varnel_warnings(${name})
  varnel_sanitize(${name})
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  gtest_discover_tests(${name} TEST_FILTER "${ARG_FILTER}"
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
