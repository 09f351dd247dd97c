# The sources of a target compile in batches (one translation unit per <batch> files; 0 or empty: every
# file alone): the headers they share then compile once per batch. So names at file scope (anonymous
# namespaces, statics) must be specific to their file. A file that includes its own meta-object output,
# or an implementation file of a library (.ipp, which has no include guard), compiles alone.
function(orvane_unity target batch)
  if(NOT batch)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  foreach(source IN LISTS ARGN)
    if(source MATCHES "\\.cpp$")
      file(STRINGS "${source}" moc_include REGEX "#include \"[^\"]*\\.moc\"")
      file(STRINGS "${source}" ipp_include REGEX "#include [<\"][^>\"]*\\.ipp[>\"]")
      if(moc_include OR ipp_include)
        set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

set(ORVANE_UNITY_BATCH 16 CACHE STRING "Library sources per compiled batch (0: every file alone)")

# orvane_library(<target> [SOURCES <files...>] [EXCLUDE <files...>] [DEPS <libs...>])
# One static library per area. Without SOURCES it takes the .cpp files of the calling folder
# and of its direct subfolders that are not libraries of their own (no CMakeLists.txt), less EXCLUDE.
# The sources compile in batches of ORVANE_UNITY_BATCH.
function(orvane_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;EXCLUDE;DEPS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
    foreach(source ${sources})
      get_filename_component(folder ${source} DIRECTORY)
      if(NOT folder STREQUAL CMAKE_CURRENT_SOURCE_DIR AND EXISTS ${folder}/CMakeLists.txt)
        list(REMOVE_ITEM sources ${source})
      endif()
    endforeach()
    foreach(excluded ${ARG_EXCLUDE})
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
    endforeach()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  orvane_unity(${target} "${ORVANE_UNITY_BATCH}" ${sources})
endfunction()
