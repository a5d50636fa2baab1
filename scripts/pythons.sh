# Sourced by test.sh and wheel.sh: the machine's CPythons 3.11 or newer with their headers.
#   version_of PYTHON        prints "X.Y", or fails for anything else
#   cpythons SEEN            prints one interpreter per version not in SEEN (" X.Y X.Y "),
#                            pyenv's first, then the system's

version_of() {
  "$1" -c 'import os, platform, sys, sysconfig
assert platform.python_implementation() == "CPython" and sys.version_info >= (3, 11)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

cpythons() {
  local seen=$1 candidate version candidates
  candidates=$( (command -v pyenv >/dev/null && ls -d "$(pyenv root)"/versions/3.*/bin/python3;
                 ls /usr/bin/python3.* /usr/local/bin/python3.*) 2>/dev/null || true)
  for candidate in $candidates; do
    version=$(version_of "$candidate") || continue
    case "$seen" in *" $version "*) continue ;; esac
    seen="$seen$version "
    echo "$candidate"
  done
}
