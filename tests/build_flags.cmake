# The optimisation level that a configured build compiles with, for the flags a user may give:
# configures the project (without its tests) in fresh build folders and reads the compile line
# of one source from compile_commands.json. The last -O on the line is the one the compiler
# takes.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... [-DTOOLCHAIN=...] [-DCXX=...]
#         -P build_flags.cmake

foreach(var SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_flags.cmake: ${var} is not given")
  endif()
endforeach()

set(failures 0)

# Configures WORK_DIR/<dir> (afresh unless KEEP) with the words after ARGS, and checks that the
# compile line of src/driver/main.cpp ends its -O options with WANT and carries -DNDEBUG.
function(expect_level name dir want)
  cmake_parse_arguments(PARSE_ARGV 3 c "KEEP" "CXXFLAGS" "ARGS")
  set(build ${WORK_DIR}/${dir})
  if(NOT c_KEEP)
    file(REMOVE_RECURSE ${build})
  endif()
  set(compiler)
  if(TOOLCHAIN)
    list(APPEND compiler -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  elseif(CXX)
    list(APPEND compiler -DCMAKE_CXX_COMPILER=${CXX})
  endif()
  if(DEFINED c_CXXFLAGS)
    set(ENV{CXXFLAGS} "${c_CXXFLAGS}")
  else()
    unset(ENV{CXXFLAGS})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} ${compiler}
            -DSEEKBENCH_TESTS=OFF -DSEEKBENCH_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
            ${c_ARGS}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${name}: configuring failed:\n${out}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
    return()
  endif()
  file(READ ${build}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  set(line "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file MATCHES "src/driver/main\\.cpp$")
      string(JSON line GET "${commands}" ${i} command)
    endif()
  endforeach()
  string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${line}")
  list(TRANSFORM levels STRIP)
  set(got "(none)")
  if(levels)
    list(GET levels -1 got)
  endif()
  if(NOT got STREQUAL want OR NOT line MATCHES " -DNDEBUG( |$)")
    message(SEND_ERROR "${name}: wanted ${want} last and -DNDEBUG, the compile line is:\n  ${line}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  else()
    message(STATUS "${name}: ${levels} -> ${got}")
  endif()
endfunction()

expect_level("Release, nothing given" default -O2)
expect_level("Release flags of the user's" user_release -O3
             ARGS "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG")
expect_level("an -O in CMAKE_CXX_FLAGS" user_flags -O3 ARGS -DCMAKE_CXX_FLAGS=-O3)
expect_level("an -O in CXXFLAGS" user_env -O1 CXXFLAGS -O1)
# Configured again in the same folders: the default follows CMAKE_CXX_FLAGS, the user's own
# Release flags stay.
expect_level("CMAKE_CXX_FLAGS without an -O, afterwards" user_flags -O2 KEEP
             ARGS "-DCMAKE_CXX_FLAGS=-g")
expect_level("CMAKE_CXX_FLAGS with -O1, Release flags of the user's" user_release -O3 KEEP
             ARGS -DCMAKE_CXX_FLAGS=-O1)

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of the compile lines are not what was asked for")
endif()
