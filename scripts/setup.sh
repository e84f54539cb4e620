#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run again:
# when everything is present it only checks and returns.
set -euo pipefail
# fonts-wqy-microhei: a small CJK font, so that the page's Chinese texts show in glyphs, not boxes.
PACKAGES=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libopencv-dev opencv-data libjsoncpp-dev zlib1g-dev libdeflate-dev libusb-1.0-0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev
  libboost-dev chromium
  fonts-wqy-microhei
)
# The browser test's driver runs on node; a machine that already has node (and npm) keeps its own.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser test's driver (playwright-core, which drives the installed Chromium and
# downloads no browser), exactly as its lock file names it.
browser_tests="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
wanted=$(node -p "require('$browser_tests/package.json').dependencies['playwright-core']")
have=$(node -p "require('$browser_tests/node_modules/playwright-core/package.json').version" 2>/dev/null || true)
if [ "$wanted" != "$have" ]; then
  echo "setup: installing the browser test's driver (npm ci in tests/browser)"
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
