# SPDX-License-Identifier: Apache-2.0
# Sourced by the stage scripts. A stage is a build and a test run: ZEL_STEP=build or ZEL_STEP=test runs one of
# them (scripts/test.sh builds the stages one after the other and runs each one's tests beside the next builds);
# unset, a stage does both.
wants() {
  case "${ZEL_STEP:-}" in
    "") return 0 ;;
    build | test) [ "$ZEL_STEP" = "$1" ] ;;
    *)
      echo "$(basename "$0"): ZEL_STEP is build, test or unset, not '$ZEL_STEP'" >&2
      exit 2
      ;;
  esac
}
