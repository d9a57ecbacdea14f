#!/usr/bin/env bash
# Builds the quillet.exe that ships with Varnel (the mingw-release preset) and prints what to
# publish with it.
#   scripts/release.sh              into build/mingw-release
#   scripts/release.sh DIR          into DIR
# Leaves in the build folder: quillet.exe (stripped, with its version record and manifest),
# quillet.debug (its debug information, for crash dumps; not shipped) and quillet.exe.sha256
# (in the format of sha256sum, so that `sha256sum -c quillet.exe.sha256` checks a copy).
# Two runs on the same commit give the same bytes, in whatever folder the checkout lies.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/build/mingw-release}

for tool in cmake ninja x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres \
            x86_64-w64-mingw32-objcopy sha256sum; do
  command -v "$tool" >/dev/null || { echo "release: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

cmake --preset mingw-release -B "$out" >/dev/null
cmake --build "$out" --target quillet

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/CMakeCache.txt")
(cd "$out" && sha256sum quillet.exe >quillet.exe.sha256)
printf 'quillet %s\n' "$version"
printf '  %s/quillet.exe\n' "$out"
printf '  %s/quillet.debug (keep, do not ship)\n' "$out"
printf 'SHA-256 %s\n' "$(cut -d' ' -f1 "$out/quillet.exe.sha256")"
