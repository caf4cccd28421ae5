# The layers of src/ are the libraries, and their order is nothing but the libraries' link
# dependencies: a library links only what is below it. Every library, test and benchmark has
# the one include root src/ (an include names its layer: "engine/CtMap.h"), so what a file may
# include is not held by its include path; the layers test (tests/LayersTest.cmake) checks
# every #include against the link dependencies instead.

# zubo_library(<name> LAYER <folder> [DEPS <targets...>])
# One static library per source folder: every .cpp/.h below the folder belongs to it, and its
# files may include the headers of the libraries it links (DEPS, and whatever is linked to it
# later), directly or through them.
function(zubo_library name)
  cmake_parse_arguments(ARG "" "LAYER" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zubo_warnings)
  set_property(TARGET ${name} PROPERTY ZUBO_LAYER ${ARG_LAYER})
  set_property(GLOBAL APPEND PROPERTY ZUBO_LIBRARIES ${name})
  zubo_check_includes(${name} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# zubo_check_includes(<target> <folder or file>...)
# The layers test checks the includes of the files below each folder (and of each file): they
# may use the layer of <target> (when it is a library) and the layers it links.
function(zubo_check_includes target)
  foreach(path IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY ZUBO_INCLUDE_CHECKS "${target}=${path}")
  endforeach()
endfunction()

# zubo_write_layer_links(<file>)
# Writes, once the whole project is configured, what the layers test needs: each library's
# layer folder and direct link dependencies (as the build sees them), and the files to check.
function(zubo_write_layer_links file)
  set_property(GLOBAL PROPERTY ZUBO_LAYER_LINKS_FILE ${file})
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zubo_write_layer_links)
endfunction()

function(_zubo_write_layer_links)
  get_property(file GLOBAL PROPERTY ZUBO_LAYER_LINKS_FILE)
  get_property(libraries GLOBAL PROPERTY ZUBO_LIBRARIES)
  get_property(checks GLOBAL PROPERTY ZUBO_INCLUDE_CHECKS)
  set(content "set(ZUBO_LIBRARIES \"${libraries}\")\nset(ZUBO_INCLUDE_CHECKS \"${checks}\")\n")
  set(targets ${libraries})
  foreach(check IN LISTS checks)
    string(REGEX REPLACE "=.*" "" target "${check}")
    list(APPEND targets ${target})
  endforeach()
  list(REMOVE_DUPLICATES targets)
  foreach(lib IN LISTS libraries)
    string(APPEND content "set(ZUBO_LAYER_${lib} \"$<TARGET_PROPERTY:${lib},ZUBO_LAYER>\")\n")
  endforeach()
  foreach(target IN LISTS targets)
    string(APPEND content
           "set(ZUBO_LINKS_${target} \"$<TARGET_PROPERTY:${target},LINK_LIBRARIES>\")\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()
