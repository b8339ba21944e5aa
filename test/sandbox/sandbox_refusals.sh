# shellcheck shell=bash
# Run inside the sandbox (sandbox.sh --script): a fresh folder whose nearest
# existing parent is "/" is refused, and nothing appears on the machine's
# own root.
target=/vyr-sandbox-probe-$$
if (sandbox_mount_fresh "$target" probe) 2>"$SANDBOX_DIR/refusal.err"; then
  echo "FAIL: $target was mounted"
  exit 1
fi
grep -q "nearest existing parent is /" "$SANDBOX_DIR/refusal.err" ||
  { echo "FAIL: no refusal message: $(cat "$SANDBOX_DIR/refusal.err")"; exit 1; }
[[ ! -e "$target" ]] || { echo "FAIL: $target exists"; rmdir "$target"; exit 1; }
# A folder under an existing product folder is still made (in the overlay).
sandbox_mount_fresh /opt/ardane/vyr-probe probe2 || { echo "FAIL: nested folder refused"; exit 1; }
echo PASS
