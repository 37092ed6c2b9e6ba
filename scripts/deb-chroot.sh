#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Root only, by hand (not part of the test command): the .deb in a fresh minimal Debian made with debootstrap.
#   sudo bash scripts/deb-chroot.sh build/default/chi-node-host_1.0.0_amd64.deb [SUITE] [MIRROR]
# Installs the package and build-essential alone, then does what a node developer does first: chi-node-host
# new, configure, build and the node's three tests. The chroot is made in a scratch folder and removed.
set -euo pipefail
deb="$(realpath "$1")"
suite="${2:-bookworm}"
mirror="${3:-http://deb.debian.org/debian}"
[ "$(id -u)" -eq 0 ] || { echo "deb-chroot: run as root (debootstrap and chroot need it)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "deb-chroot: apt-get install debootstrap" >&2; exit 2; }

root="$(mktemp -d)"
cleanup() {
  for m in proc dev/pts dev; do
    mountpoint -q "$root/$m" && umount -l "$root/$m"
  done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -20 "$root.log" >&2; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp "$deb" "$root/tmp/"

chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive \
  bash -euo pipefail -c '
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "/tmp/'"$(basename "$deb")"'" build-essential >/dev/null
    cd /root
    chi-node-host new mynode | tee new.log
    eval "$(grep -E "^  (cmake|ctest) " new.log)"
    echo "deb-chroot: the package, build-essential and nothing else made, built and tested a node"
  '
