#!/bin/sh
# The engine's source list is written twice, for CMake (CMakeLists.txt) and
# for R's build (src/Makevars).  Fails, naming the difference, when the two
# lists disagree, when a source or header in src/ is missing from them, or
# when they name a file that does not exist.
set -eu
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# CMake: src/engine/X.cpp between "set(ZEL_ENGINE_SOURCES" and ")".
sed -n '/^set(ZEL_ENGINE_SOURCES/,/^)/p' CMakeLists.txt |
  sed -n 's|^ *src/engine/\([A-Za-z0-9_]*\)\.cpp *$|\1|p' | sort >"$tmp/cmake"
# Makevars: engine/X.o in ENGINE_OBJECTS, engine/X.h and r/X.h in HEADERS.
sed -n '/^ENGINE_OBJECTS/,/^$/p' src/Makevars |
  sed -n 's|^ *engine/\([A-Za-z0-9_]*\)\.o.*$|\1|p' | sort >"$tmp/makevars"
sed -n '/^HEADERS/,/^$/p' src/Makevars |
  sed -n 's|^ *\(engine/[A-Za-z0-9_]*\.h\).*$|\1|p; s|^ *\(r/[A-Za-z0-9_]*\.h\).*$|\1|p' |
  sort >"$tmp/headers"
# What is on disk.
(cd src/engine && ls *.cpp | sed 's|\.cpp$||') | sort >"$tmp/sources"
(cd src && ls engine/*.h r/*.h) | sort >"$tmp/headerfiles"

status=0
compare() {  # compare A B what
  if ! diff -u "$tmp/$1" "$tmp/$2" >"$tmp/diff"; then
    echo "sources-check: $3" >&2
    sed -n 's|^-\([^-]\)|  only in '"$1"': \1|p; s|^+\([^+]\)|  only in '"$2"': \1|p' "$tmp/diff" >&2
    status=1
  fi
}
compare cmake makevars "CMakeLists.txt and src/Makevars list different engine sources"
compare sources cmake "src/engine/*.cpp and CMakeLists.txt differ"
compare headerfiles headers "the headers in src/ and the HEADERS list of src/Makevars differ"
[ "$status" -eq 0 ] && echo "sources-check: CMakeLists.txt and src/Makevars agree ($(wc -l <"$tmp/cmake") engine sources, $(wc -l <"$tmp/headers") headers)"
exit "$status"
