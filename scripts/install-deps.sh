#!/usr/bin/env bash
# Installs the Debian packages quillet's builds, tests, demo and benchmark need (only the missing),
# and generates the locales whose ANSI code pages the Wine tests run under.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev clang-format googletest libgtest-dev
          libbenchmark-dev g++-mingw-w64-x86-64 wine wine64 openssh-server openssh-client socat
          python3 procps spin locales)

# Wine takes its ANSI code page from the Unix locale: ja_JP gives 932, pl_PL 1250 (C.UTF-8: 1252).
locales=(ja_JP pl_PL)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# `locale -a` names them ja_JP.utf8 and so on.
for l in "${locales[@]}"; do
  if ! locale -a | grep -qix "$l\.utf-\?8"; then
    echo "generating the locale $l.UTF-8"
    $sudo localedef -i "$l" -f UTF-8 "$l.UTF-8"
  fi
done
