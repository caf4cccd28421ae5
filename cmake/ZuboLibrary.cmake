include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

# zubo_library(<name> LAYER <folder> [DEPS <targets...>])
# One static library per source folder: every .cpp/.h below the folder belongs to it. Its
# include path holds its own folder and those of the layers below it, nothing else; libraries
# above it reach its headers through their own include paths.
function(zubo_library name)
  cmake_parse_arguments(ARG "" "LAYER" "DEPS" ${ARGN})
  zubo_layer_include_dir(${ARG_LAYER} inc)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PRIVATE ${inc})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zubo_warnings)
endfunction()
