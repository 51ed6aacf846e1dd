#!/usr/bin/env bash
# Installs the Debian packages that building and testing zqflasher need.
# Idempotent: prints nothing and touches nothing when every package is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libusb-1.0-0-dev
  googletest libgtest-dev libbenchmark-dev zlib1g-dev
  umockdev libumockdev-dev libglib2.0-dev libjson-glib-dev
  android-sdk-libsparse-utils android-libsparse-dev e2fsprogs
  groff-base file lintian
  fdisk gdisk
  clang libclang-rt-14-dev
  liblzma-dev libzstd-dev libbz2-dev libexpat1-dev libssl-dev
  bmap-tools zstd xz-utils gzip bzip2 pigz zip lz4 pbzip2 lbzip2
  libsqlite3-dev libpq-dev postgresql
  libmicrohttpd-dev nlohmann-json3-dev chromium
  tmux
  # The station as a service: sd_notify (libsystemd), systemd-analyze verify (systemd, man-db),
  # the package's maintainer scripts (adduser), promtool (prometheus).
  libsystemd-dev systemd man-db adduser prometheus
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "setup: missing packages (${missing[*]}) and not root; install them as root" >&2
    exit 1
  fi
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
