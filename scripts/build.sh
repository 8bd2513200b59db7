#!/usr/bin/env bash
# Builds the plug-ins (VST3, LV2, Standalone), the tools and the tests into build/.
set -euo pipefail
source "$(dirname "$0")/common.sh"
configure_and_build build all
echo
echo "Plug-ins: $root/build/MoravexBridge_artefacts/Release/{VST3,LV2,Standalone}"
