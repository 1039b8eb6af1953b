#!/usr/bin/env bash
# The armhf build, its package and its end-to-end tests under qemu-user:
# scripts/arm.sh armhf (which says what runs).
exec bash "$(dirname "$0")/arm.sh" armhf "$@"
