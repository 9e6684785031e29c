#!/usr/bin/env bash
# Installs one model of the catalog: install-one-model.command SLUG. The
# catalog's models are made on this machine by scripts/demo-model (tiny
# models with random weights, under ~/.vek/demo-model); nothing is
# downloaded.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
slug="${1:-}"
entry="$here/catalog/$slug/model.toml"
case "$slug" in
  "" | -* | /* | *..*) echo "install-one-model: not a catalog slug: $slug" >&2; exit 2 ;;
esac
if [ ! -f "$entry" ]; then
  echo "install-one-model: no catalog entry $slug" >&2
  exit 2
fi
repo="$(sed -n 's/^repo = "\(.*\)"$/\1/p' "$entry" | head -1)"
case "$repo" in
  vek-demo/*) variant="${repo#vek-demo/}" ;;
  *) echo "install-one-model: $slug is not made on this machine and cannot be downloaded here" >&2; exit 1 ;;
esac
demo="$("$here/../scripts/demo-model")"
folder="$(dirname "$demo")/$variant"
if [ ! -f "$folder/config.json" ]; then
  echo "install-one-model: the demo models hold no $variant" >&2
  exit 1
fi
[ -f "$folder/tokenizer_config.json" ] || printf '{"eos_token": "</s>", "bos_token": "<s>"}\n' > "$folder/tokenizer_config.json"
echo "installed $slug at $folder"
echo "serve it with: VEK_MLX_MODEL=$folder $(cd "$here/.." && pwd)/scripts/run -p mlx"
