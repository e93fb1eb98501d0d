#!/usr/bin/env bash
# Refuses every include of a product header under src/ that goes against the libraries' drawn
# direction (cmake/module_direction.txt): a library includes only its own headers and those of
# the libraries it may use, never another library's internal/ header, and its public headers
# include no internal/ header at all. Prints each such include as "file:line: include: why" and
# exits 1; exits 0 when there is none.
#
# tools/check-includes.sh [root]     root: the checkout to check (default: this script's)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"
table=cmake/module_direction.txt
if [ ! -f "$table" ] || [ ! -d src ]; then
    echo "check-includes.sh: no $table or src/ under $root" >&2
    exit 1
fi

# Every file under src/ (an include may name any of them), then the sources to read.
{
    find src -type f | LC_ALL=C sort
    echo "--"
    find src -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) |
        LC_ALL=C sort
} | awk -v table="$table" '
function fail(where, text) {
    print where ": " text
    failures++
}

# A path with "." and ".." resolved; the empty text when it leaves the tree.
function normalize(path,    n, parts, kept, k, i, out) {
    n = split(path, parts, "/")
    k = 0
    for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".")
            continue
        if (parts[i] == "..") {
            if (k == 0)
                return ""
            k--
            continue
        }
        kept[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; i++)
        out = out (i > 1 ? "/" : "") kept[i]
    return out
}

# The library a path under src/ belongs to: the longest folder or file of the table that
# matches it; the empty text when none does.
function owner(path,    rel, i, best, best_length) {
    rel = substr(path, 5)
    best = ""
    best_length = 0
    for (i = 1; i <= entries; i++) {
        if (length(entry_path[i]) <= best_length)
            continue
        if (entry_path[i] ~ /\/$/ ? index(rel, entry_path[i]) == 1 : rel == entry_path[i]) {
            best = entry_lib[i]
            best_length = length(entry_path[i])
        }
    }
    return best
}

function is_internal(path) {
    return path ~ /(^|\/)internal\//
}

function is_header(path) {
    return path ~ /\.(h|hpp)$/
}

function read_table(    line, number, sides, left, right, n, words, i, lib) {
    number = 0
    while ((getline line < table) > 0) {
        number++
        sub(/#.*/, "", line)
        if (line ~ /^[ \t]*$/)
            continue
        if (split(line, sides, ":") != 2) {
            fail(table ":" number, "expected \"<library> <folders and files> : <libraries>\"")
            continue
        }
        n = split(sides[1], words, /[ \t]+/)
        lib = ""
        for (i = 1; i <= n; i++) {
            if (words[i] == "")
                continue
            if (lib == "") {
                lib = words[i]
                if (lib in uses)
                    fail(table ":" number, lib " is listed twice")
                libraries[++library_count] = lib
                continue
            }
            entry_path[++entries] = words[i]
            entry_lib[entries] = lib
        }
        uses[lib] = " "
        n = split(sides[2], words, /[ \t]+/)
        for (i = 1; i <= n; i++)
            if (words[i] != "")
                uses[lib] = uses[lib] words[i] " "
        table_line[lib] = number
    }
    close(table)
}

# may[lib]: " a b c ", every library lib may use, directly or through another.
function close_direction(    i, lib, changed, n, words, j, used, m, more, k) {
    for (i = 1; i <= library_count; i++) {
        lib = libraries[i]
        n = split(uses[lib], words, " ")
        for (j = 1; j <= n; j++)
            if (!(words[j] in uses))
                fail(table ":" table_line[lib], lib " uses " words[j] ", which the table lacks")
        may[lib] = uses[lib]
    }
    changed = 1
    while (changed) {
        changed = 0
        for (i = 1; i <= library_count; i++) {
            lib = libraries[i]
            n = split(may[lib], words, " ")
            for (j = 1; j <= n; j++) {
                used = words[j]
                m = split(may[used], more, " ")
                for (k = 1; k <= m; k++) {
                    if (index(may[lib], " " more[k] " ") == 0) {
                        may[lib] = may[lib] more[k] " "
                        changed = 1
                    }
                }
            }
        }
    }
    for (i = 1; i <= library_count; i++) {
        lib = libraries[i]
        if (index(may[lib], " " lib " ") > 0)
            fail(table ":" table_line[lib], lib " comes back to itself: the direction has a cycle")
    }
}

function check_file(file,    line, number, from, dir, quoted, written, name, target, to, why) {
    from = owner(file)
    if (from == "") {
        fail(file, "belongs to no library of " table)
        return
    }
    dir = file
    sub(/\/[^\/]*$/, "", dir)
    number = 0
    while ((getline line < file) > 0) {
        number++
        if (line !~ /^[ \t]*#[ \t]*include[ \t]*[<"]/)
            continue
        quoted = line ~ /^[ \t]*#[ \t]*include[ \t]*"/
        if (!match(line, quoted ? "\"[^\"]*\"" : "<[^>]*>"))
            continue
        written = substr(line, RSTART, RLENGTH)
        name = substr(written, 2, RLENGTH - 2)
        # As the compiler looks: beside the including file first (quoted form only), then src/.
        target = quoted ? normalize(dir "/" name) : ""
        if (!(target in present))
            target = normalize("src/" name)
        if (!(target in present) || index(target, "src/") != 1)
            continue # not a product header (Qt, the standard library, a generated file)
        to = owner(target)
        why = ""
        if (to == "")
            why = "the header belongs to no library of " table
        else if (is_internal(target) && to != from)
            why = "an internal header of " to
        else if (is_internal(target) && is_header(file) && !is_internal(file))
            why = "a public header of " to " includes an internal one, which every user would see"
        else if (to != from && index(may[from], " " to " ") == 0)
            why = from " may not use " to
        if (why != "")
            fail(file ":" number, "#include " written ": " why)
    }
    close(file)
}

BEGIN {
    read_table()
    close_direction()
    listing = 1
}
$0 == "--" { listing = 0; next }
listing { present[$0] = 1; next }
{ check_file($0) }
END {
    if (failures) {
        printf "check-includes.sh: %d include(s) against the direction of %s\n", failures, table \
            > "/dev/stderr"
        exit 1
    }
}
'
