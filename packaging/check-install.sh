#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what a user and another
# project would get from it. The Debian packages are checked by .ci/packages.
# Usage: packaging/check-install.sh <build-dir>
set -euo pipefail

if (($# != 1)) || [[ ! -f $1/CMakeCache.txt ]]; then
    echo "usage: $0 <configured and built build-dir>" >&2
    exit 2
fi

build_dir=$(realpath "$1")
packaging_dir=$(dirname "$(realpath "$0")")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
notice='This is very much a work in progress....'
first_line_start='Priority diagnostics for process '

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

passed() { echo "ok: $*"; }

# Runs a command with its output kept aside, shown only if it fails.
run_quietly() {
    "$@" >"$scratch/log" 2>&1 || {
        cat "$scratch/log" >&2
        fail "$*"
    }
}

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }

source_dir=$(cache_value CMAKE_HOME_DIRECTORY)
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
version=$(cache_value CMAKE_PROJECT_VERSION)
build_type=$(cache_value CMAKE_BUILD_TYPE)
config=${build_type,,}
package_dir=$libdir/cmake/kiv_threads
# Before 1.0 the SONAME holds the minor version too.
if [[ ${version%%.*} == 0 ]]; then
    soversion=${version%.*}
else
    soversion=${version%%.*}
fi

# Every file and link the install must hold, and nothing else.
expected_files() {
    printf '%s\n' \
        bin/process_statistics \
        include/kiv/threads.hpp \
        include/kiv/threads_version.hpp \
        "$libdir/libkiv_threads.so.$version" \
        "$libdir/libkiv_threads.so.$soversion -> libkiv_threads.so.$version" \
        "$libdir/libkiv_threads.so -> libkiv_threads.so.$soversion" \
        "$libdir/pkgconfig/kiv_threads.pc" \
        "$package_dir/kiv_threadsConfig.cmake" \
        "$package_dir/kiv_threadsConfigVersion.cmake" \
        "$package_dir/kiv_threadsTargets.cmake" \
        "$package_dir/kiv_threadsTargets-${config:-noconfig}.cmake" \
        share/man/man1/process_statistics.1 | sort
}

# Checks that the utility, started with an empty environment from a folder of
# its own, writes the report and the notice and nothing on standard error.
check_utility_runs() {
    local utility=$1 where=$2 status=0
    mkdir -p "$where"
    (cd "$where" && env -i "$utility" >"$scratch/out" 2>"$scratch/err") || status=$?
    ((status == 0)) || fail "$utility exited with $status: $(cat "$scratch/err")"
    [[ ! -s $scratch/err ]] || fail "$utility wrote to standard error: $(cat "$scratch/err")"
    [[ $(head -n 1 "$scratch/out") == "$first_line_start"* ]] ||
        fail "$utility's first line is not the report's: $(head -n 1 "$scratch/out")"
    [[ $(tail -n 1 "$scratch/out") == "$notice" ]] ||
        fail "$utility's last line is not the notice: $(tail -n 1 "$scratch/out")"
}

echo "checking the install of $build_dir"

run_quietly cmake --install "$build_dir" --prefix "$prefix"
actual=$(find "$prefix" \( -type l -printf '%P -> %l\n' \) -o \( ! -type d -printf '%P\n' \) |
    sort)
diff <(expected_files) <(echo "$actual") >&2 || fail "installed files differ from those expected"
passed "the install holds exactly the expected files and links"

check_utility_runs "$prefix/bin/process_statistics" "$scratch/elsewhere"
passed "the installed utility runs with an empty environment from another folder"

dynamic=$(readelf -d "$prefix/bin/process_statistics")
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
expected_runpath="\$ORIGIN/$(realpath -m --relative-to="$prefix/bin" "$prefix/$libdir")"
[[ $runpath == "$expected_runpath" ]] ||
    fail "RUNPATH of the utility is '$runpath', not '$expected_runpath'"
if grep -q '(RPATH)' <<<"$dynamic"; then fail "the utility has an RPATH"; fi
passed "the utility's RUNPATH is exactly $expected_runpath"

# An empty entry would send the loader to the working directory for libraries.
built_runpath=$(readelf -d "$build_dir/bin/process_statistics" |
    sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
[[ -n $built_runpath && ":$built_runpath:" != *::* ]] ||
    fail "the built utility's RUNPATH '$built_runpath' has an empty entry"
passed "the built utility's RUNPATH '$built_runpath' has no empty entry"

library=$prefix/$libdir/libkiv_threads.so.$version
dynamic=$(readelf -d "$library")
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
[[ $soname == "libkiv_threads.so.$soversion" ]] || fail "the library's SONAME is '$soname'"
if grep -qE '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then fail "the library has a search path"; fi
passed "the library's SONAME is $soname and it has no search path"

for tree in "$build_dir" "$source_dir"; do
    leaks=$(grep -rlF -- "$tree" "$prefix" || true)
    [[ -z $leaks ]] || fail "installed files name $tree: $leaks"
done
passed "no installed file names the build tree $build_dir or the source tree $source_dir"

if grep -rq kiv_threads_core "$prefix/$package_dir"; then
    fail "the CMake package names the library's private parts"
fi
run_quietly cmake -S "$packaging_dir/consumer" -B "$scratch/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror"
found=$(sed -n 's/^kiv_threads_DIR:PATH=//p' "$scratch/consumer/CMakeCache.txt")
[[ $found == "$prefix/$package_dir" ]] || fail "find_package found kiv_threads in '$found'"
run_quietly cmake --build "$scratch/consumer"
"$scratch/consumer/consumer" || fail "the consumer project's program failed"
passed "a project builds and runs against the installed CMake package"

# The same program built by hand with what pkg-config says, and run with the
# library found through LD_LIBRARY_PATH, as a prefix outside the loader's
# search path needs (or an ldconfig over it).
flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs kiv_threads) ||
    fail "pkg-config does not know kiv_threads"
# shellcheck disable=SC2086 # the flags, a word each
run_quietly g++ -std=c++20 -Wall -Wextra -Werror -o "$scratch/by-pkg-config" \
    "$packaging_dir/consumer/main.cpp" $flags
LD_LIBRARY_PATH=$prefix/$libdir "$scratch/by-pkg-config" >/dev/null ||
    fail "the program built with pkg-config's flags failed"
passed "a program builds with pkg-config's flags and runs against the installed library"

# A program built for another standard library, or for the old string ABI,
# is stopped by the header with a message that says why.
printf '#include <kiv/threads.hpp>\nint main() {}\n' >"$scratch/other_abi.cpp"
for flags in "-D_GLIBCXX_USE_CXX11_ABI=0" "-stdlib=libc++"; do
    compiler=g++
    [[ $flags != -stdlib=* ]] || compiler=clang++
    command -v "$compiler" >/dev/null || continue
    # libc++'s headers may be missing: then the compiler fails before the check.
    if [[ $flags == -stdlib=* ]] && ! echo '#include <string>' |
        "$compiler" -x c++ -std=c++20 $flags -fsyntax-only - 2>/dev/null; then
        continue
    fi
    if "$compiler" -std=c++20 $flags -I"$prefix/include" -fsyntax-only "$scratch/other_abi.cpp" \
        2>"$scratch/err"; then
        fail "the header let a program built with $flags through"
    fi
    grep -q "libkiv_threads returns a std::string" "$scratch/err" ||
        fail "the header stopped a program built with $flags without saying why: $(cat "$scratch/err")"
    passed "the header stops a program built with $flags, and says why"
done

page=$prefix/share/man/man1/process_statistics.1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed on the man page: $warnings"
[[ -z $warnings ]] || fail "groff warns about the man page: $warnings"
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" 2>"$scratch/err") ||
    fail "man -l failed: $(cat "$scratch/err")"
[[ ! -s $scratch/err ]] || fail "man -l warns about the man page: $(cat "$scratch/err")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
    grep -qx "$section" <<<"$rendered" || fail "the man page has no $section section"
done
passed "the man page renders without warnings and has every section"

echo "all install checks passed"
