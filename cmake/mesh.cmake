# Helpers shared by every folder's CMakeLists.txt.

set(MESH_WARNINGS -Wall -Wextra -Wpedantic)
if(MESH_WERROR)
  list(APPEND MESH_WARNINGS -Werror)
endif()

# lld links the large test programs in a third of the time the default linker takes.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld MESH_HAVE_LLD)
if(MESH_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(MESH_FUZZ)
  # The fuzz targets see into everything they drive: every library is built with the fuzzer's
  # coverage and the sanitizers the targets run under. Tests built beside them need no coverage,
  # which costs half as much again in compile time.
  set(MESH_SANITIZE address,undefined)
  set(MESH_COVERAGE -fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
if(MESH_SANITIZE)
  add_compile_options(-fsanitize=${MESH_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # clang's check of indirect calls' function types (which gcc lacks) cannot be emitted for
  # coroutines: clang 14 stops with "Cannot represent a difference across sections".
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND MESH_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=function)
  endif()
  add_link_options(-fsanitize=${MESH_SANITIZE})
endif()

# Unity builds: the sources of each library and test program are compiled a few at a time as one
# translation unit, so the heavy library headers (gRPC, Asio and Beast, the codecs' templates)
# are read and their templates made once per batch instead of once per file. On in every build,
# so that the batches are the same wherever the tree is built; -DMESH_UNITY=OFF compiles each
# file on its own (to find a missing include). A file that must stay alone sets
# SKIP_UNITY_BUILD_INCLUSION.
option(MESH_UNITY "Compile the sources of each target in batches (unity build)" ON)
set(MESH_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
# gcc takes a unit's included sources for headers, and so warns of every class there with a field
# of a type private to its file (-Wsubobject-linkage), which a header must not have but a source
# may.
if(MESH_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MESH_WARNINGS -Wno-subobject-linkage)
endif()
function(mesh_unity target)
  if(MESH_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MESH_UNITY_BATCH})
  endif()
endfunction()

# mesh_library(NAME folder SOURCES ... DEPS ...): the static library mesh_<name> of one folder.
# Headers are included as "mesh/<folder>/<file>.h".
function(mesh_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mesh_${name} STATIC ${ARG_SOURCES})
  target_include_directories(mesh_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(mesh_${name} PRIVATE ${MESH_WARNINGS} ${MESH_COVERAGE})
  target_link_libraries(mesh_${name} PUBLIC ${ARG_DEPS})
  mesh_unity(mesh_${name})
  add_library(mesh::${name} ALIAS mesh_${name})
endfunction()

# mesh_test(NAME SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK name]): one GoogleTest executable
# under CTest. Tests that share a RESOURCE_LOCK (fixed ports) never run at the same time.
function(mesh_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MESH_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  mesh_unity(${name})
  # A test program is a plain executable: a position-independent one has its tables relocated at
  # every start, which is about a quarter of a short case's time under AddressSanitizer, and CTest
  # starts one process per case. ThreadSanitizer needs the position-independent form; the daemon
  # itself keeps it.
  if(NOT MESH_SANITIZE MATCHES "thread")
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  # Tests log into their build folder, never into the system's log directory, and each line is
  # written by its caller, so that a test reads its lines on standard output as soon as they are
  # logged (the log tests and the daemon's black-box tests run the log writer thread).
  set(properties ENVIRONMENT "MESH_LOG=${CMAKE_BINARY_DIR}/test-logs/${name}.log" ENVIRONMENT_MODIFICATION
                 "MESH_LOG_BUFFER=set:0")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  if("concurrency" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY MESH_CONCURRENCY_TESTS ${name})
  endif()
  if("nosanitize" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY MESH_NOSANITIZE_TESTS ${name})
  endif()
endfunction()
