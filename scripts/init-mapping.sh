# Sourced by the check scripts. "init" as a mapping stands for the file
# `dashlift mapping init` writes for the corpus (dashboards and monitors),
# unedited.
# init_mapping BIN CORPUS_ROOT DIR: writes that file into DIR and prints its
# path; prints nothing when the corpus has neither folder.
init_mapping() {
  local bin=$1 root=$2 dir=$3 inputs=() d
  for d in "$root"/dashboards "$root"/monitors; do
    [ -d "$d" ] && inputs+=("$d")
  done
  [ ${#inputs[@]} -gt 0 ] || return 0
  "$bin" mapping init "${inputs[@]}" -o "$dir/init.yaml" >/dev/null 2>"$dir/err" || {
    echo "$0: mapping init failed:" >&2
    cat "$dir/err" >&2
    return 1
  }
  echo "$dir/init.yaml"
}
