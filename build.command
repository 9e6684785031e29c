#!/usr/bin/env bash
# Builds the command-line programs with scripts/build (into $BUILD_DIR, else
# build/) and installs them with install.command. The desktop manager's
# Install runs this script from the project folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
echo "build: building vek and vek-serve in ${BUILD_DIR:-$root/build}"
"$root/scripts/build" vek vek-serve
exec /bin/bash "$root/install.command"
