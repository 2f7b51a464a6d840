#!/bin/sh
# Runs a Windows program under Wine in a prefix of the build's own:
#   tools/windows/wine_run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# Headless and quiet; a crash must not start Wine's debugger (it would wait
# for a user), and .NET and Gecko are never offered for installation.
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
export DISPLAY=
exec /usr/lib/wine/wine64 "$@"
