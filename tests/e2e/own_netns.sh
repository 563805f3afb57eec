# Sourced first by a test that runs in a network namespace of its own, so
# that its bus, X server and peers are reachable from nowhere else: runs the
# script again inside a new one (with its loopback up), or fails the test's
# setup where namespaces are refused.
# Usage: source tests/e2e/own_netns.sh NAME "$@"   (NAME_setup is the failing case)
own_netns_name=$1
shift
if [ -z "${E2E_OWN_NETNS:-}" ]; then
    if unshare -n true 2>/dev/null; then
        # shellcheck disable=SC2016
        exec unshare -n env E2E_OWN_NETNS=1 sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
    fi
    echo "FAIL ${own_netns_name}_setup: network namespaces are refused here (unshare -n): this test needs them"
    exit 1
fi
unset own_netns_name
