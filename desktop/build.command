#!/usr/bin/env bash
# Builds the desktop manager (OstrelApp and ostrelctl) with scripts/build
# (into $BUILD_DIR, else build/) and installs both into $PREFIX/bin
# ($HOME/.local/bin by default). The desktop manager's Install runs this
# script for its desktop-app step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
echo "build: building OstrelApp and ostrelctl in ${BUILD_DIR:-$root/build}"
"$root/scripts/build" OstrelApp ostrelctl
exec /bin/bash "$root/install.command" OstrelApp ostrelctl
