# The include rules of the database's layers, checked on every build.
#
# A file's folder says what it may include ("tulm/..." headers):
#   base/            (rank 0) base/ only
#   page_store/      (rank 1) base/, page_store/
#   btree/           (rank 2) the above and btree/
#   tables/          (rank 3) the above and tables/
#   tulm/ itself     (rank 4) everything above, and include/
#   testing/         (rank 5) anything; tests (*_test.cpp, *_fuzz.cpp) of any
#                    layer may include testing/ besides their own layer's rule
# Public headers (base/include/tulm/, include/tulm/) include only public
# headers; code outside tulm/ includes only public headers. No two files (a
# header and its source count as one) include each other.
#
# Included from tulm/CMakeLists.txt it adds the check to the build; run with
# `cmake -P` it checks.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE _tulm_files CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  set(_outside)
  foreach(_dir app bench lattin-tree pellix pellix-blobs pellix-relay platform)
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/${_dir}/*.cpp ${PROJECT_SOURCE_DIR}/${_dir}/*.hpp)
    list(APPEND _outside ${_found})
  endforeach()
  list(FILTER _outside EXCLUDE REGEX "/node_modules/")
  set(_list ${CMAKE_CURRENT_BINARY_DIR}/layer_check_outside.txt)
  string(REPLACE ";" "\n" _outside_lines "${_outside}")
  file(WRITE ${_list} "${_outside_lines}\n")
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/layers.checked
    COMMAND ${CMAKE_COMMAND} -DTULM_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DOUTSIDE_LIST=${_list}
            -DSTAMP=${CMAKE_CURRENT_BINARY_DIR}/layers.checked -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_tulm_files} ${_outside} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Checking the include rules of tulm's layers"
    VERBATIM)
  add_custom_target(tulm_layers ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/layers.checked)
  foreach(_target tulm_base tulm_page_store tulm_btree tulm_tables tulm)
    add_dependencies(${_target} tulm_layers)
  endforeach()
  return()
endif()

# ---- script mode -------------------------------------------------------------

function(layer_of rel out)
  if(rel MATCHES "^base/")
    set(${out} 0 PARENT_SCOPE)
  elseif(rel MATCHES "^page_store/")
    set(${out} 1 PARENT_SCOPE)
  elseif(rel MATCHES "^btree/")
    set(${out} 2 PARENT_SCOPE)
  elseif(rel MATCHES "^tables/")
    set(${out} 3 PARENT_SCOPE)
  elseif(rel MATCHES "^testing/")
    set(${out} 5 PARENT_SCOPE)
  else()
    set(${out} 4 PARENT_SCOPE)
  endif()
endfunction()

# The file (relative to tulm/) that an include of "tulm/<spelled>" names, or
# an empty string.
function(resolve spelled out)
  set(${out} "" PARENT_SCOPE)
  if(spelled MATCHES "/")
    if(EXISTS ${TULM_DIR}/${spelled})
      set(${out} ${spelled} PARENT_SCOPE)
    endif()
  else()
    foreach(candidate ${spelled} base/include/tulm/${spelled} include/tulm/${spelled})
      if(EXISTS ${TULM_DIR}/${candidate})
        set(${out} ${candidate} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endif()
endfunction()

function(is_public rel out)
  if(rel MATCHES "^(base/)?include/tulm/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(tulm_includes path out)
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"tulm/")
  set(result)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"tulm/([^\"]+)\".*" "\\1" spelled "${line}")
    list(APPEND result ${spelled})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

set(errors)
set(edges)
file(GLOB_RECURSE files RELATIVE ${TULM_DIR} ${TULM_DIR}/*.cpp ${TULM_DIR}/*.hpp)
foreach(rel ${files})
  layer_of(${rel} rank)
  is_public(${rel} public)
  set(test FALSE)
  if(rel MATCHES "_(test|fuzz)\\.cpp$")
    set(test TRUE)
  endif()
  string(REGEX REPLACE "\\.(cpp|hpp)$" "" module ${rel})
  tulm_includes(${TULM_DIR}/${rel} spelled_list)
  foreach(spelled ${spelled_list})
    resolve(${spelled} target)
    if(target STREQUAL "")
      list(APPEND errors "tulm/${rel}: includes \"tulm/${spelled}\", which is no header of tulm")
      continue()
    endif()
    layer_of(${target} target_rank)
    is_public(${target} target_public)
    if(public AND NOT target_public)
      list(APPEND errors "tulm/${rel}: a public header includes the internal header tulm/${target}")
    elseif(target_rank GREATER rank AND NOT (test AND target_rank EQUAL 5))
      list(APPEND errors "tulm/${rel}: includes tulm/${target} of a layer above its own")
    endif()
    string(REGEX REPLACE "\\.(cpp|hpp)$" "" target_module ${target})
    if(NOT target_module STREQUAL module)
      list(APPEND edges "${module}>${target_module}")
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES edges)
foreach(edge ${edges})
  string(REPLACE ">" ";" ends ${edge})
  list(GET ends 0 from)
  list(GET ends 1 to)
  list(FIND edges "${to}>${from}" back)
  if(NOT back EQUAL -1 AND from STRLESS to)
    list(APPEND errors "tulm/${from} and tulm/${to} include each other")
  endif()
endforeach()

file(STRINGS ${OUTSIDE_LIST} outside)
foreach(path ${outside})
  if(path STREQUAL "")
    continue()
  endif()
  tulm_includes(${path} spelled_list)
  foreach(spelled ${spelled_list})
    resolve(${spelled} target)
    is_public("${target}" target_public)
    if(NOT target_public)
      list(APPEND errors "${path}: includes \"tulm/${spelled}\"; outside tulm/ only the public headers may be "
                         "included (tulm/db.hpp and what it includes)")
    endif()
  endforeach()
endforeach()

if(errors)
  string(REPLACE ";" "\n  " text "${errors}")
  message(FATAL_ERROR "tulm's include rules are broken:\n  ${text}")
endif()
file(TOUCH ${STAMP})
