# Sourced by the scripts that build the cuda flavour: puts nvcc on PATH (from the toolkit's usual
# /usr/local/cuda/bin when it is not there yet) or stops the script with the given line.
#   source scripts/cuda-compiler.sh "<script>: no CUDA compiler (nvcc): <why it is needed>"
if ! command -v nvcc >/dev/null 2>&1; then
  if [ -x /usr/local/cuda/bin/nvcc ]; then
    export PATH="/usr/local/cuda/bin:$PATH"
  else
    echo "$1" >&2
    exit 1
  fi
fi
