#!/usr/bin/env bash
# Builds the local inference engine (varnix-server, from server/) with
# scripts/build (into $BUILD_DIR, else build/) and installs it into
# $PREFIX/bin ($HOME/.local/bin by default). The desktop manager's Install
# runs this script for its engine step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
echo "build: building varnix-server in ${BUILD_DIR:-$root/build}"
"$root/scripts/build" varnix-server
exec /bin/bash "$root/install.command" varnix-server
