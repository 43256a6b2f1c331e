#!/usr/bin/env bash
# Installs missing Debian packages, builds, and runs the example.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
install_missing_packages
"$VELMORA_ROOT/scripts/build.sh"
python="$(find_python 3.12 || find_python 3.13)"
PYTHONPATH="$VELMORA_ROOT/build/python" "$python" "$VELMORA_ROOT/examples/compose_and_materialize.py"
