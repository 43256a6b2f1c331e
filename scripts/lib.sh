# Shared helpers of the build and test scripts (sourced, not run).

VELMORA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Parallel jobs of builds and test steps: one per processor, fewer where the
# memory available would leave a job under 1.5 GiB.
default_jobs() {
  local cpus kib
  cpus="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 4)"
  kib="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null)"
  if [ -n "$kib" ] && [ $((kib / 1572864)) -lt "$cpus" ]; then cpus=$((kib / 1572864)); fi
  echo $((cpus > 0 ? cpus : 1))
}
VELMORA_JOBS="${VELMORA_JOBS:-$(default_jobs)}"
VELMORA_DEBIAN_PACKAGES=(cmake ninja-build g++ pkg-config clang libicu-dev libssl-dev libfmt-dev
                         googletest libgtest-dev libbenchmark-dev)

# Installs the Debian packages that are missing (nothing when all are there).
install_missing_packages() {
  local missing=()
  local package
  for package in "${VELMORA_DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

# Prints the path of a CPython interpreter of the given minor version (3.12,
# 3.13): VELMORA_PYTHON_<major><minor> if set, else pyenv's, else PATH's.
find_python() {
  local version="$1"
  local override_name="VELMORA_PYTHON_${version//./}"
  if [ -n "${!override_name:-}" ]; then
    echo "${!override_name}"
    return 0
  fi
  local root candidate
  for root in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv; do
    [ -n "$root" ] || continue
    for candidate in "$root"/versions/"$version".*/bin/python3; do
      [ -x "$candidate" ] && { echo "$candidate"; return 0; }
    done
  done
  command -v "python$version" && return 0
  return 1
}

# Configures (once) and builds a build directory: configure_and_build DIR [cmake args...]
configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$VELMORA_ROOT" -B "$VELMORA_ROOT/$dir" -G Ninja "$@" >/dev/null \
    && cmake --build "$VELMORA_ROOT/$dir" -j "$VELMORA_JOBS"
}
