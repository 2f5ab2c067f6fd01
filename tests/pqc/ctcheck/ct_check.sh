#!/bin/sh
# Constant-time check of the post-quantum code on both code paths:
#   tests/pqc/ctcheck/ct_check.sh <build dir>/tests/pqc_ct_check
# Fails when valgrind reports a branch or memory address that depends on a secret.
set -eu
check="$1"
supp="$(dirname "$0")/ct_check.supp"
run() {
  valgrind --quiet --error-exitcode=1 --track-origins=yes --suppressions="$supp" "$check"
}
run
VARNEL_PQC_PORTABLE=1 run
