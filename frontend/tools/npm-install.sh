#!/usr/bin/env bash
# Installs the front end's npm packages exactly as the lock file names them,
# unless the installed set already matches it. The set-up and the build both
# call it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ -f node_modules/.selvras-lock ]] && cmp -s package-lock.json node_modules/.selvras-lock; then
    exit 0
fi
command -v npm >/dev/null || { echo "npm-install: npm is missing (Node.js 20 with npm)" >&2; exit 1; }
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.selvras-lock
