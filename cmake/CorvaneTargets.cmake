# Helpers that give every deliverable the same shape:
#   <name>_obj     OBJECT library with the deliverable's own sources
#   <name>         the shipped SHARED library / program in the bin dir
#   <name>_static  STATIC library of the same objects, for tests that reach internals
# Shared sources (platform layer, http, xml, ...) are STATIC libraries linked into each
# deliverable that uses them, so each deliverable carries its own copy.

include_guard(GLOBAL)

function(_corvane_glob out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# corvane_shared_source(<name> DIRS <dir>... [SOURCES <file>...] [LIBS <lib>...])
function(corvane_shared_source name)
  cmake_parse_arguments(A "" "" "DIRS;SOURCES;LIBS" ${ARGN})
  _corvane_glob(srcs ${A_DIRS})
  foreach(s IN LISTS A_SOURCES)
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/${s})
  endforeach()
  if(NOT srcs)
    # Nothing written yet: an empty interface keeps dependents building.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# corvane_library(<name> KIND SHARED|MODULE [OUTPUT <file name>] DIRS <dir>...
#                 [DEPS <deliverable>...] [SHARED_SOURCES <lib>...] [LIBS <lib>...])
# DEPS are other deliverables: the shipped library links their shared form,
# the _static form links their _static form.
function(corvane_library name)
  cmake_parse_arguments(A "" "KIND;OUTPUT" "DIRS;DEPS;SHARED_SOURCES;LIBS" ${ARGN})
  _corvane_glob(srcs ${A_DIRS})
  if(NOT srcs)
    return()  # not written yet
  endif()
  string(TOUPPER ${name} upper)
  add_library(${name}_obj OBJECT ${srcs})
  target_include_directories(${name}_obj PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name}_obj PRIVATE CORVANE_BUILDING_${upper})
  target_link_libraries(${name}_obj PUBLIC ${A_SHARED_SOURCES} ${A_LIBS})
  foreach(d IN LISTS A_DEPS)
    # usage requirements only: object libraries do not link
    target_link_libraries(${name}_obj PRIVATE ${d}_static)
  endforeach()

  add_library(${name} ${A_KIND} $<TARGET_OBJECTS:${name}_obj>)
  target_link_libraries(${name} PRIVATE ${A_SHARED_SOURCES} ${A_DEPS} ${A_LIBS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  if(A_OUTPUT)
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${A_OUTPUT} SUFFIX "")
  endif()
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN")

  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name}_static PUBLIC ${PROJECT_SOURCE_DIR})
  set(static_deps)
  foreach(d IN LISTS A_DEPS)
    list(APPEND static_deps ${d}_static)
  endforeach()
  target_link_libraries(${name}_static PUBLIC ${A_SHARED_SOURCES} ${static_deps} ${A_LIBS})
  set_target_properties(${name}_static PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endfunction()

# corvane_program(<name> DIRS <dir>... [DEPS ...] [SHARED_SOURCES ...] [LIBS ...])
# Same shape as a library; the program's main() lives in the object library, so
# <name>_static is for tests and leaves main() out when the test defines its own
# (tests link it with --allow-multiple-definition only if ever needed).
function(corvane_program name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS;SHARED_SOURCES;LIBS;MAIN" ${ARGN})
  _corvane_glob(srcs ${A_DIRS})
  list(FILTER srcs EXCLUDE REGEX "/${A_MAIN}$")
  string(TOUPPER ${name} upper)
  add_library(${name}_obj OBJECT ${srcs})
  target_include_directories(${name}_obj PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name}_obj PRIVATE CORVANE_BUILDING_${upper})
  target_link_libraries(${name}_obj PUBLIC ${A_SHARED_SOURCES} ${A_LIBS})
  foreach(d IN LISTS A_DEPS)
    # usage requirements only: object libraries do not link
    target_link_libraries(${name}_obj PRIVATE ${d}_static)
  endforeach()

  add_executable(${name} ${PROJECT_SOURCE_DIR}/${A_DIRS}/${A_MAIN} $<TARGET_OBJECTS:${name}_obj>)
  target_link_libraries(${name} PRIVATE ${A_SHARED_SOURCES} ${A_DEPS} ${A_LIBS})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN" ENABLE_EXPORTS OFF)

  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_obj>)
  set(static_deps)
  foreach(d IN LISTS A_DEPS)
    list(APPEND static_deps ${d}_static)
  endforeach()
  target_link_libraries(${name}_static PUBLIC ${A_SHARED_SOURCES} ${static_deps} ${A_LIBS})
endfunction()

# Copies the config templates into the staged installation and links the outside tools.
function(corvane_stage_config)
  file(GLOB templates CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/config/*)
  set(stamps)
  foreach(t IN LISTS templates)
    get_filename_component(fname ${t} NAME)
    set(dst ${CORVANE_BIN_DIR}/config/${fname})
    add_custom_command(OUTPUT ${dst}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANE_BIN_DIR}/config
      COMMAND ${CMAKE_COMMAND} -E copy ${t} ${dst}
      DEPENDS ${t} COMMENT "Staging config/${fname}" VERBATIM)
    list(APPEND stamps ${dst})
  endforeach()
  find_program(CURL_TOOL curl)
  find_program(SEVENZIP_TOOL 7z)
  set(links)
  foreach(pair "curl;${CURL_TOOL}" "7z;${SEVENZIP_TOOL}")
    list(GET pair 0 tname)
    list(GET pair 1 tpath)
    if(tpath)
      add_custom_command(OUTPUT ${CORVANE_BIN_DIR}/${tname}
        COMMAND ${CMAKE_COMMAND} -E create_symlink ${tpath} ${CORVANE_BIN_DIR}/${tname}
        COMMENT "Linking ${tname} into the bin dir" VERBATIM)
      list(APPEND links ${CORVANE_BIN_DIR}/${tname})
    endif()
  endforeach()
  add_custom_target(stage_config ALL DEPENDS ${stamps} ${links})
endfunction()
