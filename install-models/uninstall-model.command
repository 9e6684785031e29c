#!/usr/bin/env bash
# Moves one installed catalog model to the Trash (trash-put, the
# freedesktop.org Trash; nothing is deleted): uninstall-model.command SLUG.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
slug="${1:-}"
case "$slug" in
  "" | -* | /* | *..*) echo "uninstall-model: not a catalog slug: $slug" >&2; exit 2 ;;
esac
entry="$here/catalog/$slug/model.toml"
[ -f "$entry" ] || { echo "uninstall-model: no catalog entry $slug" >&2; exit 2; }
repo="$(sed -n 's/^repo = "\(.*\)"$/\1/p' "$entry" | head -1)"
case "$repo" in
  vek-demo/*) folder="$HOME/.vek/demo-model/${repo#vek-demo/}" ;;
  *) echo "uninstall-model: $slug is not installed by this catalog" >&2; exit 1 ;;
esac
if [ ! -e "$folder" ]; then
  echo "uninstall-model: $slug is not installed ($folder)" >&2
  exit 1
fi
trash-put -- "$folder"
echo "moved to Trash: $folder"
