# Shared build settings and the small functions every component uses.

# The compiler cache is shared by every clone on the machine: paths under the source root are rewritten relative to
# the build folder and the working directory is not hashed, so CI's fresh clone in another folder reuses what the
# work tree compiled. The debug information then names files relative to the source root (the prefix map below),
# whichever clone compiled them first. The size holds all four trees.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_kelvane_launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=24G
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_kelvane_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_kelvane_launcher})
endif()
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)

find_program(LLD_PROGRAM NAMES ld.lld ld.lld-14)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

# Thin static libraries: an archive lists its object files instead of copying them, so writing one costs next to
# nothing however large the sanitizer trees' objects are. They are only ever linked inside the build tree.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

add_compile_options(-Wall -Wextra)
if(KELVANE_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Lock discipline is checked at compile time (base/thread_annotations.h); a finding is always an error.
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
# Some compilers (clang 14 here) end the temporaries of a full-expression that calls a consteval function only
# at the end of the enclosing block, and on a switch destroy them on every case, built or not. {fmt}'s checked
# format strings are consteval, so every formatted log line would be exposed; with such a compiler {fmt} takes
# them unchecked (g++ still checks every format string at compile time).
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_FLAGS -std=c++20)
check_cxx_source_runs([[
int ended = 0;
struct Format { consteval Format(const char*) {} };
struct Temp { ~Temp() { ++ended; } void Use(Format) {} };
int pick(int which) {
  switch (which) {
    case 0: Temp().Use("x"); return 1;
    default: return 2;
  }
}
int main(int argc, char**) { return pick(argc) == 2 && ended == 0 ? 0 : 1; }
]] KELVANE_CONSTEVAL_ENDS_TEMPORARIES)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT KELVANE_CONSTEVAL_ENDS_TEMPORARIES)
  add_compile_definitions(FMT_CONSTEVAL=)
endif()
if(KELVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KELVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVANE_FUZZ needs clang")
  endif()
  # Undefined behaviour stops the run like a crash, so that it is saved as an input and fails the pass.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KELVANE_TSAN)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVANE_TSAN is meant for the clang tree")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The sanitizer trees link about a hundred large programs. Compressed debug sections keep file and line at a
# fraction of the size, and the ASan tree's programs are position-dependent, so the sanitizers' metadata needs no
# dynamic relocations: together they take about two fifths off every test program on disk.
if(KELVANE_SANITIZE OR KELVANE_FUZZ OR KELVANE_TSAN)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
if(KELVANE_SANITIZE)
  add_link_options(-no-pie)
endif()
if(KELVANE_SANITIZE AND (KELVANE_FUZZ OR KELVANE_TSAN))
  message(FATAL_ERROR "KELVANE_SANITIZE combines with neither KELVANE_FUZZ nor KELVANE_TSAN")
endif()

find_package(Threads REQUIRED)
find_package(GTest)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)

enable_testing()

# Most sources of a target parse the same heavy headers (gtest/gmock, the client API, the codecs) and
# instantiate the same templates; compiled a few at a time in one translation unit they do it once per batch.
# File-local names (anonymous namespaces, statics, macros) must therefore be unique within a target, and a
# using-directive stays inside a function or a namespace of the file's own (scripts/check-using-directives).
# The batch files are our own rather than CMake's, whose batches include each source by its absolute path (so a
# clone in another folder would miss every cached compile): ours include them relative to the batch file.
# Deferred to the end of the calling folder's list file, so that a source given flags of its own after its target
# was made (build.cpp's version) is seen and compiled on its own, as CMake's batches do.
function(_kelvane_unity target)
  if(KELVANE_UNITY)
    # A deferred call's arguments are evaluated when it runs: the target's name goes in as text now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _kelvane_unity_batches [[${target}]])")
  endif()
endfunction()

function(_kelvane_unity_batches target)
  get_target_property(_srcs ${target} SOURCES)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(_batches)
  foreach(_ext cpp c)
    set(_out_ext cxx)
    if(_ext STREQUAL "c")
      set(_out_ext c)
    endif()
    set(_content "")
    set(_count 0)
    set(_index 0)
    set(_mine)
    foreach(_s IN LISTS _srcs)
      if(NOT _s MATCHES "\\.${_ext}$")
        continue()
      endif()
      set(_own OFF)
      foreach(_prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUDE)
        get_source_file_property(_v ${_s} ${_prop})
        if(_v)
          set(_own ON)
        endif()
      endforeach()
      if(_own)
        list(APPEND _batches ${_s})
      else()
        list(APPEND _mine ${_s})
      endif()
    endforeach()
    list(LENGTH _mine _total)
    foreach(_s IN LISTS _mine)
      file(RELATIVE_PATH _rel ${_dir} ${_s})
      string(APPEND _content "#include \"${_rel}\"\n")
      math(EXPR _count "${_count} + 1")
      math(EXPR _total "${_total} - 1")
      if(_count EQUAL KELVANE_UNITY_BATCH OR _total EQUAL 0)
        set(_batch ${_dir}/${target}_${_ext}_${_index}.${_out_ext})
        file(CONFIGURE OUTPUT ${_batch} CONTENT "${_content}" @ONLY)
        list(APPEND _batches ${_batch})
        set(_content "")
        set(_count 0)
        math(EXPR _index "${_index} + 1")
      endif()
    endforeach()
  endforeach()
  # The library graph names a library's own sources, not its batches, so that the layer check can place them.
  set_property(TARGET ${target} PROPERTY KELVANE_OWN_SOURCES ${_srcs})
  set_property(TARGET ${target} PROPERTY SOURCES ${_batches})
endfunction()

# kelvane_library(<name> [RECURSE] [ONLY <paths>... | EXCEPT <paths>...] [DEPS <targets>...])
# One static library from the *.cpp files of the calling folder; with RECURSE, of its subfolders too (a layer
# group such as src/kelvane/core is one library over all its packages). ONLY keeps, EXCEPT drops the sources
# under the files or folders named (relative to the calling folder): a layer group split in two libraries
# names one side once and gives it to both.
function(kelvane_library name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS;ONLY;EXCEPT" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(ARG_ONLY AND ARG_EXCEPT)
    message(FATAL_ERROR "kelvane_library(${name}): ONLY and EXCEPT exclude each other")
  endif()
  if(ARG_ONLY OR ARG_EXCEPT)
    set(_kept)
    foreach(_s IN LISTS _srcs)
      file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR} ${_s})
      set(_named OFF)
      foreach(_p IN LISTS ARG_ONLY ARG_EXCEPT)
        if(_rel STREQUAL _p OR _rel MATCHES "^${_p}/")
          set(_named ON)
        endif()
      endforeach()
      if((ARG_ONLY AND _named) OR (ARG_EXCEPT AND NOT _named))
        list(APPEND _kept ${_s})
      endif()
    endforeach()
    set(_srcs ${_kept})
  endif()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    _kelvane_unity(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# The end-to-end suites that run the kelvane program spend about half their CPU inside it. Those marked
# RUNS_RELEASE_KELVANE run the release tree's program when KELVANE_PROGRAM_TREE names that tree (the dev preset
# does): the sanitizers still watch the suites' own process (the test servers, the harness) and the suites marked
# RUNS_KELVANE, which run this tree's program. The release program is brought up to date before such a suite is
# linked, so a suite never runs a program older than its sources.
set(KELVANE_PROGRAM_TREE "" CACHE PATH "Build tree whose kelvane program the RUNS_RELEASE_KELVANE suites run")
if(KELVANE_PROGRAM_TREE)
  add_custom_target(kelvane_release_program
    COMMAND ${CMAKE_COMMAND} -E echo "Building kelvane in ${KELVANE_PROGRAM_TREE} for the end-to-end suites"
    COMMAND ${CMAKE_COMMAND} --build ${KELVANE_PROGRAM_TREE} --target kelvane
    USES_TERMINAL VERBATIM)
endif()

# Rough seconds that one shard of the longest suites takes on one core of the dev tree. ctest starts the
# costliest tests first: once it has timed a tree it uses its own timings, but a fresh tree (CI's) has only these,
# and without them a long suite declared late would start last and leave the other cores idle at the end of the
# run. The suites that start the kelvane program count as long unless named here.
set(KELVANE_TEST_COSTS
    kelvane_copy_run_test=160 kelvane_replay_test=150 kelvane_coordinator_phases_test=55
    kelvane_coordinator_verification_test=40 kelvane_coordinator_commit_test=30 kelvane_coordinator_instance_test=25
    verifier_test=45 kelvane_access_test=35
    kelvane_prep_test=50 kelvane_state_test=30 quarnsim_test=15 sync_fixtures_test=15)
set(KELVANE_RUNS_KELVANE_COST 100)

# kelvane_test(<name> [RECURSE] [THREADS] [RUNS_KELVANE | RUNS_RELEASE_KELVANE] [SHARDS <n>]
#              [NOT_UNDER_TSAN <files>...] [DEPS <targets>...])
# One GoogleTest binary from the *.cpp files of the calling folder (RECURSE: and its subfolders). ctest runs
# the binary as one test (a process per case costs more than most cases), or as n shards of its cases for a
# long suite. THREADS marks a suite that runs threads: the tsan tree builds and runs only those, leaving out the
# NOT_UNDER_TSAN files (single-threaded cases that replace what ThreadSanitizer itself provides). RUNS_KELVANE
# and RUNS_RELEASE_KELVANE mark a suite that starts the kelvane program (see KELVANE_PROGRAM_TREE above).
function(kelvane_test name)
  if(KELVANE_FUZZ OR NOT GTest_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "RECURSE;THREADS;RUNS_KELVANE;RUNS_RELEASE_KELVANE" "SHARDS" "DEPS;NOT_UNDER_TSAN" ${ARGN})
  if(KELVANE_TSAN AND NOT ARG_THREADS)
    return()
  endif()
  if(ARG_RECURSE)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(KELVANE_TSAN)
    foreach(_f IN LISTS ARG_NOT_UNDER_TSAN)
      list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_f})
    endforeach()
  endif()
  add_executable(${name} ${_srcs})
  _kelvane_unity(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(_program_tree ${PROJECT_BINARY_DIR})
  if(ARG_RUNS_RELEASE_KELVANE AND KELVANE_PROGRAM_TREE)
    set(_program_tree ${KELVANE_PROGRAM_TREE})
    add_dependencies(${name} kelvane_release_program)
  elseif(ARG_RUNS_KELVANE OR ARG_RUNS_RELEASE_KELVANE)
    add_dependencies(${name} kelvane)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  set(_cost 0)
  if(ARG_RUNS_KELVANE OR ARG_RUNS_RELEASE_KELVANE)
    set(_cost ${KELVANE_RUNS_KELVANE_COST})
  endif()
  foreach(_entry IN LISTS KELVANE_TEST_COSTS)
    if(_entry MATCHES "^${name}=([0-9]+)$")
      set(_cost ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(_labels)
  if(ARG_THREADS)
    set(_labels threads)
  endif()
  math(EXPR _last "${ARG_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    set(_test ${name})
    if(ARG_SHARDS GREATER 1)
      set(_test ${name}.${_i})
    endif()
    add_test(NAME ${_test} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${_test} PROPERTIES
      LABELS "${_labels}"
      COST ${_cost}
      ENVIRONMENT "KELVANE_BUILD_DIR=${_program_tree};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_i}")
  endforeach()
endfunction()

# kelvane_bench(<name> <source> [DEPS <targets>...]); binaries are named *_bench, in <build>/bench. Only the
# release tree builds them (KELVANE_BENCH): figures from a sanitizer build mean nothing.
function(kelvane_bench name source)
  if(NOT KELVANE_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# kelvane_fuzz(<name> <source> [DEPS <targets>...]); binaries are named *_fuzz, in <build>/fuzz.
function(kelvane_fuzz name source)
  if(NOT KELVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY KELVANE_FUZZ_TARGETS ${name})
endfunction()

# kelvane_write_link_graph(<file>)
# Every library the build defines, one a line: name, folder, sources and the targets it links (tab-separated,
# lists joined by ";"), for scripts/check-layers to hold the libraries to the fences of docs/architecture.md.
# Called once, after every folder is added.
function(kelvane_write_link_graph file)
  set(_dirs ${PROJECT_SOURCE_DIR})
  set(_out "")
  while(_dirs)
    list(POP_FRONT _dirs _d)
    get_property(_subs DIRECTORY ${_d} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subs})
    get_property(_targets DIRECTORY ${_d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(_type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(_links ${_t} INTERFACE_LINK_LIBRARIES)
        set(_srcs "")
      elseif(_type MATCHES "_LIBRARY$")
        get_target_property(_links ${_t} LINK_LIBRARIES)
        get_target_property(_srcs ${_t} KELVANE_OWN_SOURCES)
        if(NOT _srcs)
          get_target_property(_srcs ${_t} SOURCES)
        endif()
      else()
        continue()
      endif()
      if(NOT _links)
        set(_links "")
      endif()
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_d})
      string(APPEND _out "${_t}\t${_rel}\t${_srcs}\t${_links}\n")
    endforeach()
  endwhile()
  file(WRITE ${file} "${_out}")
endfunction()
