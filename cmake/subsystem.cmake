# A subsystem is one static library built from the .cpp files of its folder (a program's entry,
# named under PROGRAM_SOURCES, stays out of it).
# Its users see only its own folder's headers: the library's include folder holds one link, named
# after the subsystem's folder, to that folder alone, so a header of a subsystem that is not linked
# cannot be included by mistake.
function(nh3_subsystem name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;PROGRAM_SOURCES" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(exported ${PROJECT_BINARY_DIR}/exported/${name})
  file(MAKE_DIRECTORY ${exported})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${exported}/${folder} SYMBOLIC)

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(program_source ${ARG_PROGRAM_SOURCES})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${program_source})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${exported})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${NH3_STRICT_WARNINGS})
endfunction()
