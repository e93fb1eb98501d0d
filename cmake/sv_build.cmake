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

# sv_add_module(<name> SOURCES <files...> [PUBLIC <libs...>] [PRIVATE <libs...>])
# One static library of the product: its sources listed in full, headers included from src/.
function(sv_add_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    sv_use_common_headers(${name})
endfunction()
