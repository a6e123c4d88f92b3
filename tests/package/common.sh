# Helpers shared by the packaging tests (sourced).
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The option names of the program's usage text, one a line, without the dash.
usage_options() {
  local usage
  usage=$("$1" -help 2>&1 >/dev/null || true)
  sed -n 's/^  -\([a-z][a-z-]*\).*/\1/p' <<<"$usage"
}

# The usage text's entries as "name<TAB>help", the help without its default note.
usage_entries() {
  "$1" -help 2>&1 >/dev/null | awk '
    /^  -[a-z]/ { name = substr($1, 2); next }
    /^    \t/ && name != "" {
      text = substr($0, 6)
      sub(/ \(default "[^"]*"\)$/, "", text)
      print name "\t" text
      name = ""
    }' || true
}

# The values the usage text shows as defaults, one a line.
usage_defaults() {
  "$1" -help 2>&1 >/dev/null | sed -n 's/.* (default "\([^"]*\)")$/\1/p' || true
}
