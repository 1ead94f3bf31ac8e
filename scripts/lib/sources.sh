# Sourced by the format and tidy scripts, from the repository's root.
# The tools' version is pinned: another version formats some lines otherwise.
VELTRO_CLANG_FORMAT=${VELTRO_CLANG_FORMAT:-clang-format-19}
VELTRO_CLANG_TIDY=${VELTRO_CLANG_TIDY:-clang-tidy-19}

# The project's own C++ files under version control, NUL-separated.
veltro_cxx_sources() {
  git ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' \
    'tools/*.cpp' 'tools/*.hpp'
}

# Fails the calling script when a tool is not installed (scripts/install-deps.sh).
veltro_need() {
  command -v "$1" >/dev/null || { echo "$1 is not installed: run scripts/install-deps.sh" >&2; exit 1; }
}
