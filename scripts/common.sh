# Shared by the scripts: where the builds go and how they are made.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export AVAHI_COMPAT_NOWARN=1

# ccache, where the machine has it, shares compiled units between the build folders (plain,
# sanitizers) and between clones: paths inside the clone are hashed relative to it.
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$root" CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# configure_and_build <folder> <targets...> [-- <cmake options>]
configure_and_build()
{
    local folder=$1; shift
    local targets=() options=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift && options=("$@")
    cmake -S "$root" -B "$root/$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "${options[@]}" >/dev/null
    cmake --build "$root/$folder" --target "${targets[@]}"
}
