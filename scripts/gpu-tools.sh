#!/usr/bin/env bash
# NVIDIA's cuobjdump and nvdisasm (CUDA 13.x) come from PyPI, not with every toolkit: installs them
# once into the project's virtual environment build-tools/venv and prints the folder that holds
# them. Usage: bin="$(bash scripts/gpu-tools.sh)"; "$bin/cuobjdump" --list-elf BINARY
set -euo pipefail
cd "$(dirname "$0")/.."

venv="$PWD/build-tools/venv"
find_bin() { compgen -G "$venv/lib/python3*/site-packages/nvidia/cu13/bin/cuobjdump" | head -1; }

if [ -z "$(find_bin)" ]; then
  bash scripts/setup-deps.sh gpu-tools >&2
  rm -rf "$venv"
  python3 -m venv "$venv" >&2
  "$venv/bin/pip" install -q --disable-pip-version-check \
    "nvidia-cuda-cuobjdump>=13,<14" "nvidia-cuda-nvdisasm>=13,<14" >&2
fi
tool="$(find_bin)"
if [ -z "$tool" ]; then
  echo "gpu-tools: cuobjdump is missing from $venv after the install" >&2
  exit 1
fi
dirname "$tool"
