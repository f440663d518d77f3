# Checks build-info.cmake on a throw-away git tree: a new commit gives a new commit text, an
# edit of a tracked file marks it dirty, no git tree gives "unknown", SOURCE_DATE_EPOCH fixes
# the time, and an unchanged tree keeps the file as it was.
#   cmake -DSCRIPT=.../build-info.cmake -DWORK=<empty dir> -P build-info-test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/tree" "${WORK}/plain")
set(out "${WORK}/buildinfo.cpp")
find_program(GIT git REQUIRED)

function(git)
  execute_process(COMMAND "${GIT}" -C "${WORK}/tree" -c user.name=t -c user.email=t@t ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc)
    message(FATAL_ERROR "git ${ARGN}: ${rc}")
  endif()
endfunction()

function(generate dir)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${dir} -DOUTPUT=${out} -P "${SCRIPT}"
                  RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "build-info.cmake failed: ${rc}")
  endif()
endfunction()

# The generated commit and time texts.
function(read_info commit time)
  file(READ "${out}" text)
  string(REGEX MATCH "kCommit\\[\\] = \"([^\"]*)\"" _ "${text}")
  set(${commit} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  string(REGEX MATCH "kBuildTime\\[\\] = \"([^\"]*)\"" _ "${text}")
  set(${time} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(expect what got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${what}: got \"${got}\", want \"${want}\"")
  endif()
endfunction()

unset(ENV{SOURCE_DATE_EPOCH})
# The work folder may lie inside another git tree (the build tree's source): git must not
# look above it.
set(ENV{GIT_CEILING_DIRECTORIES} "${WORK}")
git(init -q)
file(WRITE "${WORK}/tree/a.txt" "one\n")
git(add a.txt)
git(commit -q -m one)
generate("${WORK}/tree")
read_info(first first_time)
if(NOT first MATCHES "^[0-9a-f]+$" OR NOT first_time MATCHES "^[0-9-]+T[0-9:]+Z$")
  message(FATAL_ERROR "first build: commit \"${first}\" time \"${first_time}\"")
endif()

# Unchanged tree: the same text, the time included.
file(READ "${out}" before)
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1.1)
generate("${WORK}/tree")
file(READ "${out}" after)
expect("unchanged tree" "${after}" "${before}")

file(WRITE "${WORK}/tree/a.txt" "two\n")
generate("${WORK}/tree")
read_info(dirty _)
expect("edited tracked file" "${dirty}" "${first}-dirty")

git(commit -q -a -m two)
generate("${WORK}/tree")
read_info(second _)
if(second STREQUAL first OR NOT second MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "second commit: \"${second}\" after \"${first}\"")
endif()

set(ENV{SOURCE_DATE_EPOCH} 1700000000)
generate("${WORK}/tree")
read_info(_ reproducible)
expect("SOURCE_DATE_EPOCH" "${reproducible}" "2023-11-14T22:13:20Z")

generate("${WORK}/plain")
read_info(none _)
expect("outside a git tree" "${none}" "unknown")

file(REMOVE_RECURSE "${WORK}")
