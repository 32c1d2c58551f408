# Shared by scripts/test and scripts/run.

# Configures and builds a preset (dev by default); the build also runs the interface's npm build (ui/dist), which the
# launcher embeds.
build_native() {
  local preset=${1:-dev}
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -- -k 0
}

# Starts a private X server; sets DISPLAY and XVFB_PID.
start_xvfb() {
  local n
  for n in $(seq 90 140); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":$n"
      for _ in $(seq 1 50); do
        if xdpyinfo >/dev/null 2>&1; then return 0; fi
        sleep 0.1
      done
      kill "$XVFB_PID" 2>/dev/null || true
    fi
  done
  echo "could not start Xvfb" >&2
  return 1
}
