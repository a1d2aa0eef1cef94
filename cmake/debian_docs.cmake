# cmake -DSOURCE_DIR=<repository> -DBINARY_DIR=<build> -DPROJECT_VERSION=<version> -P debian_docs.cmake
#
# Writes into BINARY_DIR the documents the installation carries, compressed as Debian wants them
# (gzip -9 without name or time, so that a build is reproducible):
#   velmorin.8.gz  the manual page, contrib/velmorin.8.in with the configuration keys of the table
#                  under "## Configuration" in README.md (key | default | meaning) and the date of
#                  the latest changelog entry;
#   changelog.gz   contrib/debian/changelog.
# A table row it cannot read stops the build, so the page never silently loses a key.

cmake_minimum_required(VERSION 3.25)

function(gzip_to input output)
  execute_process(COMMAND gzip -9 -n -c "${input}" OUTPUT_FILE "${output}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${input} failed: ${failed}")
  endif()
endfunction()

# Markdown inline text as roff: code spans bold, links as their text, backslashes escaped.
function(roff_inline text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
  string(REGEX REPLACE "\\[([^]]*)\\]\\([^)]*\\)" "\\1" text "${text}")
  string(REPLACE "×" "\\(mu" text "${text}")
  # A line that begins with a dot or a quote would be read as a request.
  if(text MATCHES "^[.']")
    string(PREPEND text "\\&")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/contrib/debian/changelog" changelog)
if(NOT changelog MATCHES "\n -- [^\n]*  [A-Z][a-z][a-z], ([0-9][0-9] [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9])")
  message(FATAL_ERROR "contrib/debian/changelog: no trailer line with a date")
endif()
set(date "${CMAKE_MATCH_1}")

# Lists split at ";": the text's own semicolons wait as a control character meanwhile.
string(ASCII 31 semicolon)
file(READ "${SOURCE_DIR}/README.md" readme)
string(REPLACE ";" "${semicolon}" readme "${readme}")
string(REPLACE "\n" ";" lines "${readme}")
set(keys "")
set(inside FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ")
    if(line STREQUAL "## Configuration")
      set(inside TRUE)
    else()
      set(inside FALSE)
    endif()
    continue()
  endif()
  if(NOT inside OR NOT line MATCHES "^\\| `")
    continue()
  endif()
  string(REGEX REPLACE "^\\|(.*)\\|$" "\\1" cells "${line}")
  string(REPLACE "|" ";" cells "${cells}")
  list(LENGTH cells count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "README.md: a configuration row that is not key | default | meaning: ${line}")
  endif()
  list(TRANSFORM cells STRIP)
  list(GET cells 0 key)
  list(GET cells 1 default)
  list(GET cells 2 meaning)
  roff_inline("${key}" key)
  roff_inline("${meaning}" meaning)
  string(APPEND keys ".TP\n${key}")
  if(NOT default STREQUAL "" AND NOT default STREQUAL "none")
    roff_inline("${default}" default)
    string(APPEND keys " (default ${default})")
  endif()
  string(APPEND keys "\n${meaning}\n")
endforeach()
if(keys STREQUAL "")
  message(FATAL_ERROR "README.md: no configuration table under \"## Configuration\"")
endif()
string(REPLACE "${semicolon}" ";" keys "${keys}")

file(READ "${SOURCE_DIR}/contrib/velmorin.8.in" page)
string(REPLACE "@VELMORIN_CONFIGURATION_KEYS@\n" "${keys}" page "${page}")
string(REPLACE "@VELMORIN_MANPAGE_DATE@" "${date}" page "${page}")
string(REPLACE "@PROJECT_VERSION@" "${PROJECT_VERSION}" page "${page}")
file(WRITE "${BINARY_DIR}/velmorin.8" "${page}")

gzip_to("${BINARY_DIR}/velmorin.8" "${BINARY_DIR}/velmorin.8.gz")
gzip_to("${SOURCE_DIR}/contrib/debian/changelog" "${BINARY_DIR}/changelog.gz")
