# Shared by the scripts: where the project is and how to configure a build.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# configure <build-folder> [cmake options...]
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# Installs the Debian packages, with sudo when not root.
ensure_deps() {
  if [ "$(id -u)" -eq 0 ]; then
    "$root/scripts/deps"
  elif ! "$root/scripts/deps" 2>/dev/null; then
    sudo "$root/scripts/deps"
  fi
}
