# How a component of this tree is declared, built and installed.
#
# A component is a static core holding all of its code, plus the shared library that is
# its deliverable (the core linked in, behind the exported interface only). Tests, fuzz
# targets, tools and benchmarks reach a component's code by linking its core (or its
# shared library), never by compiling its sources again. The shared libraries and the
# programs are installed with $ORIGIN-relative run paths, so an install works wherever
# its prefix is.
#
#   sentrova_component(<Library>
#     CORE <core target> SOURCES <core sources...>
#     [CORE_LINK <libraries the core uses, passed on to its users...>]
#     [EXPORTS <sources of the shared library only>]        (default: exports.cpp)
#     [MAP <linker version script>] [WHOLE_ARCHIVE]
#     [HEADERS <public headers...>] [DESCRIPTION <text>]
#     [PROCESS_STATE])
#
#   sentrova_add_core(<target> SOURCES <sources...> [LINK <libraries...>])
#     A static part of a component (the core itself, or a further static part such as a
#     compiled-in model): built with the component's folder and include/ on its path and,
#     in the clang sanitizer build, with libFuzzer's coverage counters so that fuzz targets
#     are guided through the library's code, not only through their harness.
#
#   sentrova_add_module(<target> SOURCES <sources...> [LINK <libs...>] [MAP <file>])
#     A library loaded at run time by its file name (see below).
#
#   sentrova_add_library(<target> SOURCES <sources...> [CORE <core>] [WHOLE_ARCHIVE]
#     [MAP <file>] [LINK <libs...>] [PUBLIC_LINK <libs...>] [INCLUDE_DIRS <dirs...>]
#     [HEADERS <headers...>] [DESCRIPTION <text>] [OUTPUT_NAME <name>])
#     A shared library: versioned SONAME (lib<name>.so.<major>), hidden symbols unless
#     exported (plus the version script when given), installed with its headers and, when
#     it has HEADERS, a pkg-config file; part of the CMake package Sentrova.
#
# PROCESS_STATE marks a component whose code holds process-wide state (registries, locks,
# open devices, the engine's loaded model): every program and shared library is checked at
# configure time (sentrova_check_build) to contain exactly one copy of such a component,
# either its shared library or its core, never both.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SENTROVA_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/sentrova")
set(SENTROVA_INSTALL_MODELDIR "${CMAKE_INSTALL_DATADIR}/sentrova/models")
set(SENTROVA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Sentrova")
set(SENTROVA_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(d LIBDIR BINDIR DATADIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${d}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${d} must be relative to the install prefix (the install is relocatable)")
  endif()
endforeach()
# The model folder as seen from the folder of the shared libraries; the platform library
# finds its default model folder this way, in an install and in the build tree alike.
file(RELATIVE_PATH SENTROVA_LIB_TO_MODELDIR "/${CMAKE_INSTALL_LIBDIR}" "/${SENTROVA_INSTALL_MODELDIR}")
file(RELATIVE_PATH _sentrova_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")

# The build tree has the install's layout where it matters: every shared library in
# build/<libdir>, and build/<datadir>/sentrova/models leading to the model folder.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}")
set(_sentrova_build_models "${CMAKE_BINARY_DIR}/${SENTROVA_INSTALL_MODELDIR}")
if(NOT _sentrova_build_models STREQUAL SENTROVA_MODEL_DIR)
  get_filename_component(_parent "${_sentrova_build_models}" DIRECTORY)
  file(MAKE_DIRECTORY "${_parent}")
  file(REMOVE "${_sentrova_build_models}")
  file(CREATE_LINK "${SENTROVA_MODEL_DIR}" "${_sentrova_build_models}" SYMBOLIC)
endif()

# Installed programs find the libraries beside them in <prefix>/<libdir>; installed
# libraries find each other in their own folder. Nothing points into the build tree.
set(CMAKE_INSTALL_RPATH "$ORIGIN/${_sentrova_bin_to_lib}")
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)

set_property(GLOBAL PROPERTY SENTROVA_STATE_COMPONENTS "")

function(sentrova_add_core name)
  cmake_parse_arguments(C "" "" "SOURCES;LINK" ${ARGN})
  if(NOT C_SOURCES)
    message(FATAL_ERROR "sentrova_add_core(${name}): no SOURCES")
  endif()
  add_library(${name} STATIC ${C_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}" "${SENTROVA_INCLUDE_DIR}")
  if(C_LINK)
    target_link_libraries(${name} PUBLIC ${C_LINK})
  endif()
  _sentrova_instrument(${name})
endfunction()

function(sentrova_add_library name)
  cmake_parse_arguments(L "WHOLE_ARCHIVE" "CORE;MAP;DESCRIPTION;OUTPUT_NAME"
    "SOURCES;LINK;PUBLIC_LINK;INCLUDE_DIRS;HEADERS" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES})
  if(L_CORE)
    if(L_WHOLE_ARCHIVE)
      target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${L_CORE}>")
    else()
      target_link_libraries(${name} PRIVATE ${L_CORE})
    endif()
    set_target_properties(${name} PROPERTIES SENTROVA_CORE ${L_CORE})
  endif()
  if(L_LINK)
    target_link_libraries(${name} PRIVATE ${L_LINK})
  endif()
  if(L_PUBLIC_LINK)
    target_link_libraries(${name} PUBLIC ${L_PUBLIC_LINK})
  endif()
  if(NOT L_INCLUDE_DIRS)
    set(L_INCLUDE_DIRS "${SENTROVA_INCLUDE_DIR}")
  endif()
  foreach(d IN LISTS L_INCLUDE_DIRS)
    target_include_directories(${name} PUBLIC "$<BUILD_INTERFACE:${d}>")
  endforeach()
  target_include_directories(${name} INTERFACE "$<INSTALL_INTERFACE:${SENTROVA_INSTALL_INCLUDEDIR}>")
  if(L_MAP)
    get_filename_component(map "${L_MAP}" ABSOLUTE)
    target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${map}")
  endif()
  if(L_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${L_OUTPUT_NAME})
  endif()
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  _sentrova_instrument(${name})

  install(TARGETS ${name} EXPORT SentrovaTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  if(L_HEADERS)
    install(FILES ${L_HEADERS} DESTINATION "${SENTROVA_INSTALL_INCLUDEDIR}")
    # pkg-config file, relative to its own folder so that the install can be moved.
    get_target_property(lib ${name} OUTPUT_NAME)
    if(NOT lib)
      set(lib ${name})
    endif()
    file(RELATIVE_PATH pc_to_prefix "/${SENTROVA_INSTALL_PKGCONFIGDIR}" "/")
    string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
    set(PC_NAME ${name})
    set(PC_DESCRIPTION "${L_DESCRIPTION}")
    set(PC_LIB ${lib})
    configure_file("${CMAKE_SOURCE_DIR}/cmake/sentrova.pc.in" "${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc" @ONLY)
    install(FILES "${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc" DESTINATION "${SENTROVA_INSTALL_PKGCONFIGDIR}")
  endif()
endfunction()

# sentrova_add_module(<target> SOURCES <sources...> [LINK <libs...>] [MAP <file>])
# A library that a component loads at run time by its file name (lib<target>.so, found
# beside the component's shared library): no versioned SONAME, not part of the CMake
# package, installed beside the shared libraries.
function(sentrova_add_module name)
  cmake_parse_arguments(M "" "MAP" "SOURCES;LINK" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  if(M_LINK)
    target_link_libraries(${name} PRIVATE ${M_LINK})
  endif()
  if(M_MAP)
    get_filename_component(map "${M_MAP}" ABSOLUTE)
    target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${map}")
  endif()
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  _sentrova_instrument(${name})
  install(TARGETS ${name} LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
endfunction()

function(sentrova_component name)
  cmake_parse_arguments(P "WHOLE_ARCHIVE;PROCESS_STATE" "CORE;MAP;DESCRIPTION"
    "SOURCES;CORE_LINK;EXPORTS;HEADERS" ${ARGN})
  if(NOT P_CORE OR NOT P_SOURCES)
    message(FATAL_ERROR "sentrova_component(${name}): CORE and SOURCES are required")
  endif()
  if(NOT P_EXPORTS)
    set(P_EXPORTS exports.cpp)
  endif()
  sentrova_add_core(${P_CORE} SOURCES ${P_SOURCES} LINK ${P_CORE_LINK})
  set(extra)
  if(P_WHOLE_ARCHIVE)
    list(APPEND extra WHOLE_ARCHIVE)
  endif()
  if(P_MAP)
    list(APPEND extra MAP "${P_MAP}")
  endif()
  sentrova_add_library(${name} SOURCES ${P_EXPORTS} CORE ${P_CORE} ${extra}
    HEADERS ${P_HEADERS} DESCRIPTION "${P_DESCRIPTION}")
  if(P_PROCESS_STATE)
    set_property(GLOBAL APPEND PROPERTY SENTROVA_STATE_COMPONENTS ${name})
  endif()
endfunction()

# Installs the programs (the hosts in the component folders and every tool of tools/) into
# <prefix>/<bindir>; tests and benchmarks stay in the build tree.
function(sentrova_install_programs)
  _sentrova_all_targets("${CMAKE_SOURCE_DIR}" all)
  set(programs)
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel_dir "${CMAKE_SOURCE_DIR}" "${dir}")
    if(type STREQUAL "EXECUTABLE" AND NOT rel_dir MATCHES "^(tests|bench)(/|$)")
      list(APPEND programs ${t})
    endif()
  endforeach()
  install(TARGETS ${programs} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  # The list of installed programs ("name path" lines) for the test that asks each for --help.
  set(lines "")
  foreach(t IN LISTS programs)
    string(APPEND lines "${t} $<TARGET_FILE:${t}>\n")
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/installed-programs.txt" CONTENT "${lines}")
  if(TARGET programs_help_tests)
    add_dependencies(programs_help_tests ${programs})
  endif()
endfunction()

function(_sentrova_instrument name)
  if(SENTROVA_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# Adds <area>/<folder> for each folder named; a folder that is missing stops the configure.
# The folders added at the top (area "") are the folders of component code, which the
# checks below cover.
function(sentrova_add_folders area)
  foreach(f IN LISTS ARGN)
    set(dir "${area}${f}")
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
      message(FATAL_ERROR "${dir}/CMakeLists.txt is missing: the tree is incomplete")
    endif()
    if(area STREQUAL "")
      set_property(GLOBAL APPEND PROPERTY SENTROVA_COMPONENT_FOLDERS ${f})
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Includes a file that lists part of a component's sources or targets; it must exist.
macro(sentrova_include_part file)
  if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    message(FATAL_ERROR "${_rel} is missing: the tree is incomplete")
  endif()
  include("${CMAKE_CURRENT_SOURCE_DIR}/${file}")
endmacro()

# sentrova_allow_two_copies(<target> <Library> <reason>): <target> links <Library> and also
# takes stateless code from its core, which the check above would refuse. The reason is
# required and says why the second copy of the state is never used.
function(sentrova_allow_two_copies target library reason)
  if(reason STREQUAL "")
    message(FATAL_ERROR "sentrova_allow_two_copies(${target} ${library}): give the reason")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY SENTROVA_TWO_COPIES_ALLOWED ${library})
endfunction()

# Sources of the current folder that this configuration leaves out on purpose (the other
# side of a choice, such as a backend whose package is missing).
function(sentrova_unbuilt_sources)
  foreach(s IN LISTS ARGN)
    get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
    set_property(GLOBAL APPEND PROPERTY SENTROVA_UNBUILT_SOURCES "${rel}")
  endforeach()
endfunction()

# --- Checks of the whole build, run once every folder is added -------------------------

function(_sentrova_all_targets dir out)
  get_property(t DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subs)
    _sentrova_all_targets("${s}" st)
    list(APPEND t ${st})
  endforeach()
  set(${out} ${t} PARENT_SCOPE)
endfunction()

# The direct link items of a target that are targets of this build.
function(_sentrova_link_items tgt out)
  get_target_property(type ${tgt} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(items ${tgt} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(items ${tgt} LINK_LIBRARIES)
  endif()
  set(result)
  foreach(i IN LISTS items)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" i "${i}")
    string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,(.*)>$" "\\1" i "${i}")
    if(TARGET "${i}")
      get_target_property(imported ${i} IMPORTED)
      if(NOT imported)
        list(APPEND result ${i})
      endif()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Static parts linked into the binary `tgt` (not crossing into shared libraries), and the
# shared libraries it loads directly.
function(_sentrova_embedded tgt out_static out_shared)
  set(todo ${tgt})
  set(seen)
  set(stat)
  set(shared)
  while(todo)
    list(POP_FRONT todo t)
    _sentrova_link_items(${t} items)
    foreach(i IN LISTS items)
      if(i IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${i})
      get_target_property(type ${i} TYPE)
      if(type STREQUAL "SHARED_LIBRARY")
        list(APPEND shared ${i})
      else()
        list(APPEND stat ${i})
        list(APPEND todo ${i})
      endif()
    endforeach()
  endwhile()
  set(${out_static} ${stat} PARENT_SCOPE)
  set(${out_shared} ${shared} PARENT_SCOPE)
endfunction()

function(sentrova_check_build)
  _sentrova_all_targets("${CMAKE_SOURCE_DIR}" all)
  get_property(state GLOBAL PROPERTY SENTROVA_STATE_COMPONENTS)
  get_property(components GLOBAL PROPERTY SENTROVA_COMPONENT_FOLDERS)
  set(errors)
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel_dir "${CMAKE_SOURCE_DIR}" "${dir}")
    # Tests, tools and benchmarks take a component's code from its targets only.
    if(rel_dir MATCHES "^(tests|tools|bench)(/|$)")
      get_target_property(srcs ${t} SOURCES)
      foreach(s IN LISTS srcs)
        get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${dir}")
        file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
        string(REGEX MATCH "^[^/]+" top "${rel}")
        if(top IN_LIST components)
          list(APPEND errors "${t} compiles ${rel}: link the component's core instead")
        endif()
      endforeach()
    endif()
    # One copy of each component that holds process-wide state.
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      set(binaries ${t})
      set(todo ${t})
      set(copies)
      while(todo)
        list(POP_FRONT todo b)
        _sentrova_embedded(${b} stat shared)
        foreach(c IN LISTS state)
          get_target_property(core ${c} SENTROVA_CORE)
          if(core IN_LIST stat)
            list(APPEND copies "${c}:${b}")
          endif()
        endforeach()
        foreach(s IN LISTS shared)
          if(NOT s IN_LIST binaries)
            list(APPEND binaries ${s})
            list(APPEND todo ${s})
          endif()
        endforeach()
      endwhile()
      get_target_property(allowed ${t} SENTROVA_TWO_COPIES_ALLOWED)
      foreach(c IN LISTS state)
        if(allowed AND c IN_LIST allowed)
          continue()
        endif()
        set(in)
        foreach(cp IN LISTS copies)
          if(cp MATCHES "^${c}:(.*)$")
            list(APPEND in ${CMAKE_MATCH_1})
          endif()
        endforeach()
        list(LENGTH in n)
        if(n GREATER 1)
          string(REPLACE ";" ", " in "${in}")
          list(APPEND errors "${t} holds ${n} copies of ${c}'s process-wide state (in ${in}): link either ${c} or its core")
        endif()
      endforeach()
    endif()
  endforeach()
  # Every source file of a component folder is built by one of the build's targets.
  get_property(unbuilt GLOBAL PROPERTY SENTROVA_UNBUILT_SOURCES)
  set(built)
  foreach(t IN LISTS all)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    foreach(s IN LISTS srcs)
      get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${dir}")
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
      list(APPEND built "${rel}")
    endforeach()
  endforeach()
  foreach(c IN LISTS components)
    file(GLOB_RECURSE present RELATIVE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/${c}/*.cpp")
    foreach(p IN LISTS present)
      if(NOT p IN_LIST built AND NOT p IN_LIST unbuilt)
        list(APPEND errors "${p} is built by no target: add it to its component's source list")
      endif()
    endforeach()
  endforeach()
  # Code sits in a component folder or in tests/, tools/, bench/: a top folder with code
  # that is neither would escape the checks above. Build trees and hidden folders are not
  # the tree's code.
  file(GLOB tops RELATIVE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/*")
  foreach(top IN LISTS tops)
    set(d "${CMAKE_SOURCE_DIR}/${top}")
    if(NOT IS_DIRECTORY "${d}" OR top MATCHES "^(tests|tools|bench|\\..*)$" OR top IN_LIST components
       OR EXISTS "${d}/CMakeCache.txt" OR IS_DIRECTORY "${d}/CMakeFiles")
      continue()
    endif()
    file(GLOB_RECURSE code RELATIVE "${CMAKE_SOURCE_DIR}" "${d}/*.cpp" "${d}/*.c")
    if(code)
      list(GET code 0 first)
      list(APPEND errors "${first} is in ${top}/, which holds no component: add the folder to the component folders")
    endif()
  endforeach()
  if(errors)
    string(REPLACE ";" "\n  " errors "${errors}")
    message(FATAL_ERROR "The build is inconsistent:\n  ${errors}")
  endif()
endfunction()

# The CMake package: find_package(Sentrova) gives Sentrova::<Library> for every library.
function(sentrova_install_package)
  install(EXPORT SentrovaTargets NAMESPACE Sentrova:: DESTINATION "${SENTROVA_INSTALL_CMAKEDIR}")
  configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/SentrovaConfig.cmake.in"
    "${CMAKE_BINARY_DIR}/cmake/SentrovaConfig.cmake"
    INSTALL_DESTINATION "${SENTROVA_INSTALL_CMAKEDIR}"
    PATH_VARS SENTROVA_INSTALL_INCLUDEDIR SENTROVA_INSTALL_MODELDIR CMAKE_INSTALL_LIBDIR)
  write_basic_package_version_file("${CMAKE_BINARY_DIR}/cmake/SentrovaConfigVersion.cmake"
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES "${CMAKE_BINARY_DIR}/cmake/SentrovaConfig.cmake" "${CMAKE_BINARY_DIR}/cmake/SentrovaConfigVersion.cmake"
    DESTINATION "${SENTROVA_INSTALL_CMAKEDIR}")
  # The page interface reference and the virtual cameras' format, which the installed headers
  # point at.
  install(FILES "${CMAKE_SOURCE_DIR}/docs/page-interface.md" "${CMAKE_SOURCE_DIR}/docs/virtual-cameras.md"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/sentrova")
  # The built models, into the folder the platform library looks in by default.
  install(DIRECTORY "${SENTROVA_MODEL_DIR}/" DESTINATION "${SENTROVA_INSTALL_MODELDIR}"
    FILES_MATCHING PATTERN "*.dat" PATTERN "*.bin" PATTERN "*.LICENSE")
endfunction()
