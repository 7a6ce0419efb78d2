#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and packaging Ostrell needs (scdoc
# builds the man pages, desktop-file-validate checks the desktop entry, cpack's DEB generator
# runs file and dpkg-shlibdeps); with --bench also what the benchmark runs beside it (nginx,
# curl, rsync, GNU time), with --screenshot what scripts/screenshot.sh needs (Xvfb,
# ImageMagick, xdotool).
# Safe to run more than once; needs root (or sudo) for apt-get.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev
  libssl-dev
  # The TLS tests make their certificates with the openssl tool and put stunnel in front of
  # a plain server, as users would.
  openssl stunnel4 ca-certificates
  libcli11-dev nlohmann-json3-dev
  qt6-base-dev qtkeychain-qt6-dev
  clang clang-format libclang-rt-14-dev
  scdoc desktop-file-utils
  dpkg-dev file
)

if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light curl rsync time)
fi
# What scripts/screenshot.sh runs the desktop program under.
if [ "${1:-}" = "--screenshot" ]; then
  packages+=(xvfb xauth imagemagick xdotool)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
