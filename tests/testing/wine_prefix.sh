# Sourced by the Wine tests that change a prefix (a trusted test root, an installation).
# wine_prefix_copy SRC DST: a fresh prefix in DST: programs and libraries shared with SRC through
# hard links, the registry files copied, since Wine rewrites them.
wine_prefix_copy() {
  local r
  cp -al "$1" "$2"
  for r in "$2"/*.reg; do
    cp --remove-destination "$(readlink -f "$r")" "$r.copy" && mv "$r.copy" "$r"
  done
}
