# shellcheck shell=bash
# Shared by the guest scripts: where the guest kernel and the initramfs are
# kept. The cache lives outside any build tree so that every checkout and
# every fresh build folder reuse one download (about 70 MB, 400 MB unpacked).
guest_cache="${VELTRO_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltro-guest}"
guest_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# The kernel release the last fetch unpacked (e.g. 6.1.0-58-amd64), or empty.
guest_kernel_release() {
  cat "$guest_cache/kernel-release" 2>/dev/null || true
}

# The unpacked package tree of release $1: boot/vmlinuz-* and lib/modules/*.
guest_kernel_tree() {
  echo "$guest_cache/kernel/$1"
}
