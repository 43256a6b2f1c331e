#!/usr/bin/env bash
# Release build into build/; afterwards PYTHONPATH=build/python imports the module.
# A CPython >= 3.12 is found automatically; VELMORA_PYTHON overrides it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
configure_and_build build -DCMAKE_BUILD_TYPE=Release "$@"
echo "built $VELMORA_ROOT/build/python/_velmora_native_engine.abi3.so"
