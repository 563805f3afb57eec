# Shared by scripts/run, scripts/test and bench/run. Source it; do not run it.

# Packages from Debian 12 that building needs (libxcb and libwayland-client:
# the program writes the X and the Wayland clipboard itself), and Qt's own
# Japanese texts, which the program loads and its tests check (qtbase_ja.qm; the Windows build ships it too).
TESSARUNE_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev nlohmann-json3-dev libxcb1-dev libxcb-xfixes0-dev
                          libwayland-dev
                          qt6-translations-l10n)
# Packages that the tests need besides: a real X server and tray host, clipboard
# and input tools, Japanese fonts, an OSC peer written by others, a session bus
# with python3-dbus for the stand-in StatusNotifier tray, a headless Wayland
# session (sway with XWayland, wl-clipboard, foot, weston, Qt's Wayland
# platform), Xfce's clipboard manager, Xfce's panel, window manager, settings
# and notification daemons for a real StatusNotifier desktop, AT-SPI to drive
# the settings dialog, and clang's sanitizer and fuzzer runtimes.
TESSARUNE_TEST_PACKAGES=(clang-format-14 clang-tidy-14 xvfb trayer xclip xdotool x11-utils imagemagick fonts-noto-cjk liblo-tools
                          dbus-daemon python3-dbus python3-gi
                          sway xwayland wl-clipboard foot weston qt6-wayland xfce4-clipman
                          xfce4-panel xfwm4 xfconf xfce4-notifyd libglib2.0-bin
                          python3-pyatspi at-spi2-core
                         clang-14 libclang-rt-14-dev)
# Packages that scripts/build-windows needs: MinGW-w64 (POSIX threads), the Qt
# host tools its Qt for Windows must match, dpkg-source to unpack Debian's
# qt6-base source, and NSIS for the setup program.
TESSARUNE_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 qt6-base-dev-tools
                            dpkg-dev xz-utils nsis)
# And what its test step needs: Wine, the tools of a private network namespace,
# and wrestool (icoutils), which reads the manifest back from tessarune.exe.
TESSARUNE_WINE_PACKAGES=(wine wine64 iproute2 util-linux icoutils)

tessarune_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# Installs the named Debian packages that are missing (apt-get; sudo when not root).
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another apt (an unattended upgrade, a second build) may hold dpkg's lock:
  # wait for it rather than fail the run.
  local wait_lock=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" apt-get "${wait_lock[@]}" update -q >/dev/null
  "${sudo[@]}" apt-get "${wait_lock[@]}" install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# Number of parallel jobs: the machine's cores, at most 8.
build_jobs() { local n; n=$(nproc 2>/dev/null || echo 2); [ "$n" -gt 8 ] && n=8; echo "$n"; }
