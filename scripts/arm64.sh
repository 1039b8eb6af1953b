#!/usr/bin/env bash
# The arm64 build, its package and its end-to-end tests under qemu-user:
# scripts/arm.sh arm64 (which says what runs).
exec bash "$(dirname "$0")/arm.sh" arm64 "$@"
