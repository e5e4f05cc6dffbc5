# Sourced by the build scripts: a compiler cache, when the machine has one, makes a rebuild after a branch
# switch, or the same files built again for another configuration, cheap. Sets the array `launcher` of
# CMake arguments (empty without ccache).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Files built against a precompiled header are cached only with these.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
fi
