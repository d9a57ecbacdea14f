# Shell functions shared by the Wine scripts: find and start the wine server of a prefix.
# Sourced, not run.

# Wine maps non-ASCII file names and arguments through the Unix locale's character set: under the
# C locale (a bare CI shell, env -i) they are garbled and such files cannot be made. Whatever the
# caller had, the Wine runs get a UTF-8 locale.
case $(locale charmap 2>/dev/null) in
    UTF-8) ;;
    *) export LC_ALL=C.UTF-8 ;;
esac

# The prefix: the caller's WINEPREFIX, or else this checkout's own, build/wineprefix (Wine makes it
# on first use). Never the user's ~/.wine, and HOME is not needed. Exported, so that every wine and
# wineserver these scripts start uses it.
if [ -z "${WINEPREFIX:-}" ]; then
    # The checkout: QUILLET_SOURCE_DIR, or the parent of the folder of the script that sources us.
    _root=${QUILLET_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
    if [ ! -f "$_root/cmake/wine-common.sh" ]; then
        echo "wine-common: WINEPREFIX is not set and $_root is no checkout" >&2
        exit 1
    fi
    WINEPREFIX=$_root/build/wineprefix
fi
export WINEPREFIX

wine_prefix() { printf '%s\n' "$WINEPREFIX"; }

# True when a wine server serves the prefix. A server works in a directory named
# server-<device>-<inode> of the prefix (in hex), wherever its distribution puts that directory.
wine_server_running() {
    _prefix=$(wine_prefix)
    [ -d "$_prefix" ] || return 1
    _tag=$(stat -L -c '%d %i' "$_prefix") || return 1
    # shellcheck disable=SC2086
    _tag=$(printf 'server-%x-%x' $_tag)
    for _proc in /proc/[0-9]*; do
        _exe=$(readlink "$_proc/exe" 2>/dev/null) || continue
        case ${_exe##*/} in wineserver*) ;; *) continue ;; esac
        _cwd=$(readlink "$_proc/cwd" 2>/dev/null) || continue
        case $_cwd in */"$_tag") [ -S "$_cwd/socket" ] && return 0 ;; esac
    done
    return 1
}

# Starts a wine server for the prefix, detached from our output so nothing waits for it, and
# waits until it serves. $1: how long it outlives its last client, in seconds ("" = forever).
wine_server_start() {
    mkdir -p "$(wine_prefix)" || return 1
    (wineserver "-p$1" </dev/null >/dev/null 2>&1 &)
    _tries=0
    while ! wine_server_running; do
        _tries=$((_tries + 1))
        [ $_tries -le 100 ] || return 1
        sleep 0.1
    done
}
