# SPDX-License-Identifier: Apache-2.0
# Sourced by the install tests: what an install tree holds, and the checks both trees share.

installed_files=(
  bin/chi-node-host
  lib/chi-node-host/libchilog_host.so
  lib/chi-node-host/com.qti.node.zel_depend.so
  lib/libchi_platform.a
  include/chi/chinode.h
  include/chi/chinodeutils.h
  include/chi/chilog.h
  include/chi/chidefs.h
  include/chi/chimetadata.h
  include/chi/chiboundscheck.h
  lib/cmake/ChiNodeHost/ChiNodeHostConfig.cmake
  lib/cmake/ChiNodeHost/ChiNodeHostConfigVersion.cmake
  lib/cmake/ChiNodeHost/ChiNodeHostTargets.cmake
  lib/pkgconfig/chi-node-platform.pc
  share/chi-node-host/scenario.schema.json
  share/chi-node-host/scenarios/default.json
  share/chi-node-host/scenarios/long-session.json
  share/chi-node-host/node-template/CMakeLists.txt
  share/chi-node-host/node-template/node.cpp
  share/chi-node-host/node-template/README.md
  share/chi-node-host/node-template/node.map
  share/chi-node-host/node-template/scenario.json
  share/chi-node-host/node-template/golden.rec
  share/doc/chi-node-host/node-contract.md
  share/doc/chi-node-host/scenario-format.md
  share/doc/chi-node-host/copyright
  share/doc/chi-node-host/changelog.gz
  share/bash-completion/completions/chi-node-host
  share/man/man1/chi-node-host.1.gz
)
for command in run validate compare import new; do
  installed_files+=("share/man/man1/chi-node-host-$command.1.gz")
done

fail=0
problem() { echo "$*" >&2; fail=1; }

# check_tree ROOT: the files, and nothing built only for the tests.
check_tree() {
  local root="$1" file
  for file in "${installed_files[@]}"; do
    [ -f "$root/$file" ] || problem "$root: no $file"
  done
  local extra
  extra="$(cd "$root" && find . \( -name '*_tests' -o -name '*fuzzer*' -o -name '*bench*' -o -iname '*gtest*' \
           -o -iname '*gmock*' -o -name 'faulty*' -o -name 'validate_node*' \) -print)"
  [ -z "$extra" ] || problem "$root holds what only the tests use: $extra"
}

# files_of ROOT: every file and link under ROOT, relative to it.
files_of() { (cd "$1" && find . \( -type f -o -type l \) | sort); }

# runs_alone ROOT: the tool and its default node from ROOT, with nothing from the environment or the tree.
runs_alone() {
  local root="$1" out
  env -u LD_LIBRARY_PATH "$root/bin/chi-node-host" --help >/dev/null || problem "$root: --help failed"
  out="$(cd "$root" && env -u LD_LIBRARY_PATH "$root/bin/chi-node-host" run --quiet 2>&1)" ||
    problem "$root: run --quiet on the default session failed: $out"
  grep -q "^library: .*/lib/chi-node-host/com.qti.node.zel_depend.so$" <<<"$out" ||
    problem "$root: run did not load the installed node: $out"
  ! grep -q "^library: .*/\.\./" <<<"$out" || problem "$root: the library line is not a tidy path: $out"
  grep -q "crop mismatches 0" <<<"$out" || problem "$root: the default session did not pass: $out"
  env -u LD_LIBRARY_PATH "$root/bin/chi-node-host" --version | grep -Eqx "chi-node-host 1\.0\.0 \(.+\)" ||
    problem "$root: --version is not 'chi-node-host 1.0.0 (REV)'"
  # The installed completion is the tool's own output, and each manual page names its command's options.
  env -u LD_LIBRARY_PATH "$root/bin/chi-node-host" completion bash |
    cmp -s - "$root/share/bash-completion/completions/chi-node-host" ||
    problem "$root: the installed completion is not what 'chi-node-host completion bash' prints"
  zgrep -qF -- '\-\-call\-timeout' "$root/share/man/man1/chi-node-host-validate.1.gz" ||
    problem "$root: chi-node-host-validate.1.gz does not name --call-timeout"
  # The installed scenarios name the installed schema.
  local scenario
  for scenario in "$root"/share/chi-node-host/scenarios/*.json "$root"/share/chi-node-host/node-template/*.json; do
    grep -q '"\$schema": "\.\./scenario\.schema\.json"' "$scenario" ||
      problem "$scenario does not name the installed schema: $(grep schema "$scenario")"
  done
}
