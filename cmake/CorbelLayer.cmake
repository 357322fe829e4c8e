# corbel_layer(<target> <folder> [DEPENDS <targets>...])
#
# One folder of sources as an object library. Its headers are reachable only
# through a staged include root that holds this folder alone (a link to it),
# so a source sees its own folder and the folders of the targets it depends
# on, and an include that points at any other folder fails to compile.
function(corbel_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 LAYER "" "" "DEPENDS")
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  set(stage ${PROJECT_BINARY_DIR}/layers/${target})
  get_filename_component(parent ${stage}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${stage}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${stage}/${folder} SYMBOLIC)
  endif()
  add_library(${target} OBJECT ${sources})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${stage}>)
  target_link_libraries(${target} PUBLIC ${LAYER_DEPENDS})
endfunction()

# The staged include roots of the given layers, for a library that bundles
# them and hands all their headers to its users.
function(corbel_layer_includes out)
  set(dirs)
  foreach(layer ${ARGN})
    list(APPEND dirs $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/layers/${layer}>)
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()
