#!/usr/bin/env bash
# Runs a command on a bare X server (Xvfb) as it would run on a desktop, where the window
# manager has defined its atoms. JUCE 7.0.5 sets some window properties (WM_PROTOCOLS, the
# window type of a popup menu) without checking that their atoms exist, and a bare server
# answers with BadAtom, which ends the program. Defining the atoms first is what any desktop
# session has done long before a plug-in opens a window. The server must keep atoms when its
# last client leaves (Xvfb -noreset).
set -euo pipefail
for atom in WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW WM_CHANGE_STATE WM_STATE _NET_WM_PING \
    _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_COMBO _NET_WM_STATE \
    _NET_WM_STATE_HIDDEN _NET_WM_PID _NET_WM_ICON _NET_WM_NAME UTF8_STRING; do
    xprop -root -f MVX_ATOM 32a -set MVX_ATOM "$atom"
done
xprop -root -remove MVX_ATOM 2>/dev/null || true
exec "$@"
