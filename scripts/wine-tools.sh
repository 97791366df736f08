# Sourced by the Wine scripts: sets $wine and $wineserver (Debian puts them outside PATH at
# times), or leaves them empty when Wine is not installed.
wine="$(command -v wine64 || true)"
[ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
wineserver="$(command -v wineserver || true)"
[ -z "$wineserver" ] && [ -x /usr/lib/wine/wineserver ] && wineserver=/usr/lib/wine/wineserver
[ -n "$wine" ] && [ -n "$wineserver" ] || wine="" wineserver=""
