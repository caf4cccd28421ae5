#!/usr/bin/env bash
# Installs the Debian packages that Zubo needs to build and test, when they are missing, and
# the German locale that the test suite is also run in.
set -euo pipefail
# The window tests draw with DejaVu Sans (fonts-dejavu-core) whatever else is installed; a
# German locale (locales, de_DE.UTF-8) lets the suite be checked outside C.UTF-8 as well. The
# lost-display test starts X servers of its own and looks for the program's window on them
# (xwininfo, in x11-utils). The window tests type real keys through the X server's XTEST
# extension (libXtst, in libxtst6). The address book is also saved once on a real FUSE mount,
# a bindfs view of a folder (bindfs; fuse3 for fusermount3), where the kernel refuses rename
# flags as on NFS and sshfs; that test is skipped where nothing can be mounted.
pkgs=(build-essential cmake ninja-build pkg-config qt6-base-dev libpugixml-dev libexpat1-dev
      libicu-dev libxxhash-dev libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth x11-utils libxtst6 python3
      python3-vobject fonts-dejavu-core locales tzdata bindfs fuse3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
# Generates de_DE.UTF-8 once.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
