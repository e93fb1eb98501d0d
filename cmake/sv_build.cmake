# Build helpers shared by every module, test and benchmark.

# --- Precompiled headers ----------------------------------------------------------------------
# Most of a translation unit's compile time here is spent reading Qt Core, nlohmann/json, spdlog
# and the standard library. Every target reuses one precompiled copy of those headers instead of
# reading them again: one copy for the product's code and one for tests and benchmarks, because
# the two are compiled with different options (the fuzzing build instruments only the product).
# Only headers whose content does not depend on which Qt modules a target links belong here
# (QtTest, for one, picks its QTEST_MAIN by the modules' macros).
option(SV_PRECOMPILE_HEADERS "Precompile the common Qt Core, JSON, logging and standard headers" ON)
set(SV_COMMON_HEADERS
    <algorithm> <atomic> <chrono> <cmath> <cstdint> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <string> <string_view> <thread> <utility> <vector>
    <QByteArray> <QCoreApplication> <QDir> <QElapsedTimer> <QObject> <QPointer> <QString>
    <QStringList> <QTimer> <QVariant>
    <nlohmann/json.hpp> <spdlog/spdlog.h>)

# sv_use_common_headers(<target>): <target> compiles against the precompiled common headers of
# its directory's kind (product, or tests and benchmarks).
function(sv_use_common_headers target)
    if(NOT SV_PRECOMPILE_HEADERS)
        return()
    endif()
    string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/src/" at)
    if(at EQUAL 0)
        set(donor sv_pch_product)
    else()
        set(donor sv_pch_tools)
    endif()
    if(NOT TARGET ${donor})
        # The donor is compiled with this directory's options; it links what every consumer
        # links (Qt Core, JSON, logging), so its definitions are a subset of each consumer's.
        add_library(${donor} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_donor.cpp)
        target_link_libraries(${donor} PRIVATE Qt6::Core nlohmann_json::nlohmann_json
                                               spdlog::spdlog fmt::fmt)
        target_precompile_headers(${donor} PRIVATE ${SV_COMMON_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# --- The drawn direction -----------------------------------------------------------------------
# cmake/module_direction.txt says which library each folder of src/ builds and which libraries
# each may use; tools/check-includes.sh holds every include of src/ to it. Here it holds each
# library's sources and links: a library builds only its own files and links only what it may
# use.
set(SV_MODULE_TABLE ${CMAKE_SOURCE_DIR}/cmake/module_direction.txt)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${SV_MODULE_TABLE})
file(STRINGS ${SV_MODULE_TABLE} sv_table_lines)
set(SV_MODULES)
foreach(line IN LISTS sv_table_lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    if(line MATCHES "^[ \t]*$")
        continue()
    endif()
    if(NOT line MATCHES "^([^:]*):([^:]*)$")
        message(FATAL_ERROR "${SV_MODULE_TABLE}: not \"<library> <folders and files> : "
                            "<libraries>\": ${line}")
    endif()
    separate_arguments(sv_owned UNIX_COMMAND "${CMAKE_MATCH_1}")
    separate_arguments(sv_used UNIX_COMMAND "${CMAKE_MATCH_2}")
    list(POP_FRONT sv_owned sv_library)
    list(APPEND SV_MODULES ${sv_library})
    set(SV_MODULE_${sv_library}_PATHS ${sv_owned})
    set(SV_MODULE_${sv_library}_MAY_USE ${sv_used})
endforeach()
# What each library may use through the libraries it names.
set(sv_changed TRUE)
while(sv_changed)
    set(sv_changed FALSE)
    foreach(sv_library IN LISTS SV_MODULES)
        foreach(sv_used IN LISTS SV_MODULE_${sv_library}_MAY_USE)
            foreach(sv_further IN LISTS SV_MODULE_${sv_used}_MAY_USE)
                if(NOT sv_further IN_LIST SV_MODULE_${sv_library}_MAY_USE)
                    list(APPEND SV_MODULE_${sv_library}_MAY_USE ${sv_further})
                    set(sv_changed TRUE)
                endif()
            endforeach()
        endforeach()
    endforeach()
endwhile()

# sv_module_of(<path under src/> <variable>): the library the table gives the path to (the longest
# folder or file that matches it), or the empty text.
function(sv_module_of path out)
    set(best "")
    set(best_length 0)
    foreach(library IN LISTS SV_MODULES)
        foreach(owned IN LISTS SV_MODULE_${library}_PATHS)
            string(LENGTH "${owned}" length)
            if(length LESS_EQUAL best_length)
                continue()
            endif()
            string(FIND "${path}" "${owned}" at)
            if((owned MATCHES "/$" AND at EQUAL 0) OR path STREQUAL owned)
                set(best ${library})
                set(best_length ${length})
            endif()
        endforeach()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

# --- Header checks ------------------------------------------------------------------------------
# Each header of a library compiled alone, in a file that includes only it: a public header with
# what the library gives its users, an internal/ header with the library's own flags. The common
# headers are not precompiled there, so that a header that leans on them fails.
option(SV_CHECK_HEADERS "Compile each header of a library alone, as its users see it"
       ${SV_BUILD_TESTS})

function(_sv_add_header_check target headers)
    if(NOT headers)
        return()
    endif()
    set(checks)
    foreach(header IN LISTS headers)
        set(check ${CMAKE_CURRENT_BINARY_DIR}/header_checks/${header}.cpp)
        file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${header}\"\n")
        list(APPEND checks ${check})
    endforeach()
    add_library(${target} OBJECT ${checks})
    set_target_properties(${target} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()

# sv_add_module(<name> SOURCES <files...> [PUBLIC <libs...>] [PRIVATE <libs...>])
# One static library of the product: its sources listed in full, headers included from src/.
# The library, its sources and the product libraries it links follow the drawn direction.
function(sv_add_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    if(NOT name IN_LIST SV_MODULES)
        message(FATAL_ERROR "${name} is not a library of ${SV_MODULE_TABLE}")
    endif()
    set(public_headers)
    set(internal_headers)
    foreach(source IN LISTS ARG_SOURCES)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
                   OUTPUT_VARIABLE absolute)
        cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${CMAKE_SOURCE_DIR}/src
                   OUTPUT_VARIABLE path)
        sv_module_of("${path}" owner)
        if(NOT owner STREQUAL name)
            message(FATAL_ERROR "${name} lists src/${path}, which ${SV_MODULE_TABLE} gives to "
                                "'${owner}'")
        endif()
        if(path MATCHES "(^|/)internal/.*\\.h$")
            list(APPEND internal_headers ${path})
        elseif(path MATCHES "\\.h$")
            list(APPEND public_headers ${path})
        endif()
    endforeach()
    foreach(library IN LISTS ARG_PUBLIC ARG_PRIVATE)
        if(library MATCHES "^sv_" AND NOT library IN_LIST SV_MODULE_${name}_MAY_USE)
            message(FATAL_ERROR "${name} links ${library}, which ${SV_MODULE_TABLE} does not let "
                                "it use")
        endif()
    endforeach()

    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    sv_use_common_headers(${name})

    if(SV_CHECK_HEADERS)
        _sv_add_header_check(${name}_headers "${public_headers}" ${ARG_PUBLIC})
        _sv_add_header_check(${name}_internal_headers "${internal_headers}" ${ARG_PUBLIC}
                             ${ARG_PRIVATE})
        if(TARGET ${name}_internal_headers)
            target_compile_definitions(${name}_internal_headers PRIVATE
                                       $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
        endif()
    endif()
endfunction()
