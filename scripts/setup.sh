#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Idempotent: when everything is present it changes nothing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config mold
  gdb
  qtbase5-dev libqt5sql5-sqlite libqt5sql5-psql
  libgtest-dev libgmock-dev libbenchmark-dev
  libdw-dev
  clang-19 libclang-rt-19-dev llvm-19 clang-format-19
  postgresql postgresql-client-15
  libsystemd-dev systemd
  libssl-dev libsecret-1-dev gnome-keyring dbus-daemon dbus-bin
  openssl
  libcrypt-dev
  b3sum
  python3
  python3-aiosmtpd python3-bcrypt shared-mime-info
  libsquish-dev liblz4-dev libqt5svg5-dev qt5-image-formats-plugins
  python3-pil imagemagick
  qtpdf5-dev libqpdf-dev qpdf poppler-utils
  libgl-dev
  portaudio19-dev libsndfile1-dev
  webp libwebp-dev
  libvips-tools
  python3-hsluv
  libboost1.81-dev nlohmann-json3-dev libxml2-dev libxmlsec1-dev xmlsec1
  nginx chromium chromium-driver python3-selenium
  libnghttp2-dev
  libavcodec-dev libavformat-dev libavutil-dev libavfilter-dev libavdevice-dev libswscale-dev
  libffmpeg-nvenc-dev ffmpeg
  python3-pysaml2 python3-websockets
  xvfb mesa-utils libgl1-mesa-dri edid-decode python3-numpy
  liboscpack-dev liblo-tools libevdev-dev libudev-dev evemu-tools
  wrk
  fonts-dejavu-core fontconfig
  zlib1g-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

