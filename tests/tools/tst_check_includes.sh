#!/usr/bin/env bash
# tools/check-includes.sh on small trees under the real direction table: a tree of a few headers
# that follows it passes, and each case adds one file whose include it must refuse or let pass.
#
# tst_check_includes.sh <source root>
set -euo pipefail
source_root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# put <tree> <path> <content>: one file, its folders made.
put() {
    mkdir -p "$1/${2%/*}"
    printf '%b' "$3" >"$1/$2"
}

# The tree every case starts from: a few headers that follow the direction.
base=$work/base
mkdir -p "$base/cmake"
cp "$source_root/cmake/module_direction.txt" "$base/cmake/"
put "$base" src/core/json_read.h '#pragma once\n#include <string>\n'
put "$base" src/core/platform/unique_fd.h '#pragma once\n'
put "$base" src/core/updates/update_manager.h '#pragma once\n#include "core/json_read.h"\n'
put "$base" src/core/core.h '#pragma once\n'
put "$base" src/core/updates/internal/manifest_fetch.h '#pragma once\n'
put "$base" src/remote/protocol.h '#pragma once\n#include "core/json_read.h"\n'
put "$base" src/remote/internal/socket.h '#pragma once\n#include "core/platform/unique_fd.h"\n'
put "$base" src/remote/internal/socket.cpp '#include "socket.h"\n'
put "$base" src/client_app/session.h '#pragma once\n#include "remote/protocol.h"\n'
put "$base" src/client_app/internal/control_connection.h '#pragma once\n'
put "$base" src/video/preview_item.h '#pragma once\n'
put "$base" src/ui/bridge.cpp '#include "client_app/session.h"\n#include "video/preview_item.h"\n'

# check <case> <expected status> <expected line or ""> [<path>=<content>...]
# The contents are printf %b texts; a file given again (the table included) is replaced.
check() {
    local name=$1 expected_status=$2 expected_line=$3
    shift 3
    local tree=$work/$name
    cp -R "$base" "$tree"
    local spec
    for spec in "$@"; do
        put "$tree" "${spec%%=*}" "${spec#*=}"
    done

    local status=0 output
    output=$(bash "$source_root/tools/check-includes.sh" "$tree" 2>&1) || status=$?
    if [ "$status" -ne "$expected_status" ] ||
        { [ -n "$expected_line" ] && ! grep -qxF -- "$expected_line" <<<"$output"; }; then
        echo "FAIL $name: exit $status (expected $expected_status)"
        [ -z "$expected_line" ] || echo "  expected the line: $expected_line"
        sed 's/^/  got: /' <<<"$output"
        failures=$((failures + 1))
    else
        echo "PASS $name"
    fi
}

# Included by the libraries that may.
check follows_the_direction 0 ""
check uses_what_its_libraries_use 0 "" \
    'src/client_app/session.cpp=#include "session.h"\n#include "core/json_read.h"\n'
check own_internal_header_in_a_source 0 "" \
    'src/remote/discovery.cpp=#include "internal/socket.h"\n'
check internal_header_includes_its_neighbour 0 "" \
    'src/remote/internal/address.h=#pragma once\n#include "socket.h"\n'
check no_product_header 0 "" \
    'src/core/x.cpp=#include <QString>\n#include "x.moc"\n// #include "remote/protocol.h"\n'
check hostile_includes 0 "" \
    'src/core/x.cpp=#include "remote/protocol.h\n#include\n#include ""\n#include "../../../../remote/protocol.h"\n'

# Refused.
check lower_library_includes_a_higher_one 1 \
    'src/core/x.cpp:2: #include "remote/protocol.h": sv_core may not use sv_remote' \
    'src/core/x.cpp=// plumbing\n#include "remote/protocol.h"\n'
check relative_path_into_another_library 1 \
    'src/core/x.cpp:1: #include "../remote/protocol.h": sv_core may not use sv_remote' \
    'src/core/x.cpp=#include "../remote/protocol.h"\n'
check angle_brackets 1 \
    'src/core/x.h:2: #include <remote/protocol.h>: sv_core may not use sv_remote' \
    'src/core/x.h=#pragma once\n  #  include <remote/protocol.h>\n'
check library_above_includes_past_its_neighbour 1 \
    'src/remote/x.cpp:1: #include "client_app/session.h": sv_remote may not use sv_client_app' \
    'src/remote/x.cpp=#include "client_app/session.h"\n'
check sibling_in_the_same_folder 1 \
    'src/core/x.cpp:1: #include "core.h": sv_core may not use sv_lighting' \
    'src/core/x.cpp=#include "core.h"\n'
check sibling_under_core 1 \
    'src/core/updates/x.cpp:1: #include "remote/protocol.h": sv_updates may not use sv_remote' \
    'src/core/updates/x.cpp=#include "remote/protocol.h"\n'
check another_librarys_internal_header 1 \
    'src/ui/x.cpp:1: #include "client_app/internal/control_connection.h": an internal header of sv_client_app' \
    'src/ui/x.cpp=#include "client_app/internal/control_connection.h"\n'
check internal_header_under_core 1 \
    'src/core/x.cpp:1: #include "core/updates/internal/manifest_fetch.h": an internal header of sv_updates' \
    'src/core/x.cpp=#include "core/updates/internal/manifest_fetch.h"\n'
check public_header_exports_its_internal_one 1 \
    'src/remote/discovery.h:2: #include "remote/internal/socket.h": a public header of sv_remote includes an internal one, which every user would see' \
    'src/remote/discovery.h=#pragma once\n#include "remote/internal/socket.h"\n'
check file_of_no_library 1 \
    'src/extra/x.cpp: belongs to no library of cmake/module_direction.txt' \
    'src/extra/x.cpp=#include "core/json_read.h"\n'
check table_line_without_its_colon 1 \
    'cmake/module_direction.txt:1: expected "<library> <folders and files> : <libraries>"' \
    'cmake/module_direction.txt=sv_all core/ remote/ client_app/ video/ ui/ app/\n'
check table_names_an_unknown_library 1 \
    'cmake/module_direction.txt:1: sv_all uses sv_nothing, which the table lacks' \
    'cmake/module_direction.txt=sv_all core/ remote/ client_app/ video/ ui/ app/ : sv_nothing\n'
check direction_with_a_cycle 1 \
    'cmake/module_direction.txt:2: sv_b comes back to itself: the direction has a cycle' \
    'cmake/module_direction.txt=sv_a core/ : sv_b\nsv_b remote/ video/ client_app/ ui/ : sv_a\n'

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
