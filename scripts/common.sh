# Shared by the scripts: where the builds go and how they are made.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export AVAHI_COMPAT_NOWARN=1

# configure_and_build <folder> <targets...> [-- <cmake options>]
configure_and_build()
{
    local folder=$1; shift
    local targets=() options=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift && options=("$@")
    cmake -S "$root" -B "$root/$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
    cmake --build "$root/$folder" --target "${targets[@]}"
}
