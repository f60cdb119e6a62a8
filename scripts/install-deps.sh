#!/bin/sh
# Installs every Debian package needed to build, run and test the helper.
# Idempotent and non-interactive; run as root (or through sudo).
set -eu

PACKAGES="
  cmake ninja-build g++ gcc make pkg-config git
  libgtest-dev libgmock-dev
  libsystemd-dev
  libpipewire-0.3-dev libspa-0.2-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev libswresample-dev libyuv-dev
  libsodium-dev nlohmann-json3-dev
  libwayland-dev
  dbus-daemon dbus-bin
  pipewire pipewire-bin wireplumber
  sway xdg-desktop-portal xdg-desktop-portal-wlr
  mutter
  xdg-desktop-portal-gnome at-spi2-core python3-pyatspi kwin-wayland
  xdg-desktop-portal-kde qtwayland5 qdbus-qt5 plasma-workspace
  qml-module-qtquick-layouts qml-module-qtquick-controls2
  qml-module-org-kde-kirigami2 qml-module-org-kde-pipewire
  plasma-wayland-protocols
  gir1.2-gtk-3.0 python3-gi python3-gi-cairo python3-dbus
  sox ffmpeg
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  procps util-linux psmisc time
  python3 man-db groff-base dpkg-dev file
  clang libclang-rt-14-dev clang-format
  lintian valgrind
"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# Another install may hold the package manager's lock (a fresh machine often
# runs one at boot): wait up to 10 minutes for it rather than fail at once.
LOCK_WAIT_SEC=600
LOCK_WAIT="-o DPkg::Lock::Timeout=$LOCK_WAIT_SEC"

# apt-get update does not wait for the package lists' lock, whatever the
# option says: retry it for as long while another process holds that lock.
update_lists() {
  waited=0
  while :; do
    # shellcheck disable=SC2086
    if out=$($SUDO apt-get $LOCK_WAIT update -q 2>&1); then
      printf '%s\n' "$out"
      return 0
    fi
    printf '%s\n' "$out" >&2
    case "$out" in
      *"Could not get lock"*) ;;
      *) return 1 ;;
    esac
    if [ "$waited" -ge "$LOCK_WAIT_SEC" ]; then return 1; fi
    echo "install-deps: another package manager holds the lock; waiting" >&2
    sleep 5
    waited=$((waited + 5))
  done
}

update_lists
# shellcheck disable=SC2086
$SUDO apt-get $LOCK_WAIT install -y -q --no-install-recommends $missing
