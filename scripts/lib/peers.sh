# The omniORB peers (../shared/peers) from a shell script. Bash only.
#
#   peers_usable_or_skip DIR HINT
#     exits 77 (skipped) with a line saying why when DIR holds no peers'
#     build.sh (HINT says where they come from) or omniORB's development
#     packages are missing; returns otherwise.

peers_usable_or_skip() {
  local dir=$1 hint=$2
  if [ ! -f "$dir/build.sh" ]; then
    echo "SKIP: no peers folder at $dir ($hint)"
    exit 77
  fi
  if ! command -v omniidl >/dev/null || ! pkg-config --exists omniORB4 2>/dev/null; then
    echo "SKIP: omniORB is missing (Debian: libomniorb4-dev omniidl omniorb)"
    exit 77
  fi
}
