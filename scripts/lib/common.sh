# shellcheck shell=bash
# Shell pieces shared by the demos, the tray end-to-end test and the benchmarks. Source it:
# it installs an EXIT trap that stops every process registered in PIDS, newest first, then runs
# what at_exit registered. Its functions report failure by status; the caller says what failed.

PIDS=()
EXIT_CMDS=()
DIE_PREFIX=""

# Ends one process: politely first, then for good.
stop_pid()
{
  local pid="$1" i
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Runs CMD... at exit, once the processes are stopped (they may still use what it removes).
at_exit()
{
  local cmd
  printf -v cmd '%q ' "$@"
  EXIT_CMDS+=("$cmd")
}

cleanup()
{
  local i cmd
  # Newest first: a client before its server, Xvfb last.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    stop_pid "${PIDS[i]}"
  done
  PIDS=()
  for cmd in "${EXIT_CMDS[@]}"; do
    eval "$cmd"
  done
  EXIT_CMDS=()
}
trap cleanup EXIT

# Prints MESSAGE to stderr, after DIE_PREFIX, and exits 1.
die()
{
  echo "$DIE_PREFIX$*" >&2
  exit 1
}

# Polls CMD... every 0.1 s for up to TIMEOUT seconds.
wait_for()
{
  local timeout="$1" i
  shift
  for ((i = 0; i < timeout * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Prints a port of 127.0.0.1 that nothing listens on now; whoever binds it must cope with losing
# the race for it.
free_port()
{
  local port _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 20000))
    port_open "$port" || { echo "$port"; return 0; }
  done
  return 1
}

# Xvfb on a display it picks itself (-displayfd: no guessing at free displays); exports DISPLAY.
# DIR receives xvfb.log and the display number.
start_xvfb()
{
  local dir="$1"
  # -noreset: by default the server starts over whenever its last client leaves (here the
  # xdpyinfo probe below), and a client that connects meanwhile cannot open the display.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  PIDS+=($!)
  # The number comes with a newline once the server listens (the file may not exist yet); then
  # make sure it is ours that answers.
  wait_for 10 grep -qs '^[0-9][0-9]*$' "$dir/display" || return 1
  DISPLAY=":$(head -n1 "$dir/display")"
  export DISPLAY
  wait_for 10 xdpyinfo >/dev/null 2>&1 || return 1
}

# xprop succeeds also when the property is missing; the window id says a window manager is up.
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

# openbox on the display until exit, waited for; DIR receives openbox.log.
start_openbox()
{
  openbox --sm-disable >"$1/openbox.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 wm_up
}

# For a test script: TMP, a scratch folder removed at exit, and fail MESSAGE, which prints it
# with every log in TMP and exits 1. Any other command that fails ends the test with its line,
# never silently (without -E on purpose: the trap would fire inside command substitutions of the
# polls).
begin_test()
{
  tmp="$(mktemp -d)"
  at_exit rm -rf "$tmp"
  trap 'fail "line $LINENO: $BASH_COMMAND"' ERR
}
fail()
{
  trap - ERR
  echo "FAIL: $*"
  local log
  for log in "$tmp"/*.log; do echo "--- $(basename "$log")"; cat "$log"; done
  exit 1
}

trayer_window() { xdotool search --onlyvisible --name '^panel$' 2>/dev/null | head -n1; }
trayer_up() { [ -n "$(trayer_window)" ]; }

# trayer as the tray host, a panel WIDTH pixels wide at the top right; sets TRAY to the panel's
# window. DIR receives trayer.log.
start_trayer()
{
  local dir="$1" width="$2" try
  # Now and then trayer's panel is never mapped (under load, with the window manager just up):
  # that one is stopped and another started.
  for try in 1 2 3; do
    trayer --edge top --align right --widthtype pixel --width "$width" --heighttype pixel --height 32 \
      --transparent false --tint 0xdddddd >>"$dir/trayer.log" 2>&1 &
    PIDS+=($!)
    if wait_for 10 trayer_up; then
      TRAY="$(trayer_window)"
      return 0
    fi
    echo "trayer try $try: no panel" >>"$dir/trayer.log"
    stop_pid "${PIDS[-1]}"
    unset 'PIDS[-1]'
  done
  return 1
}

# Prints the tray icon of the program whose windows have class CLASS: its window that trayer
# has embedded below its panel.
tray_icon()
{
  local w tree
  # The tree is read whole first: "xwininfo | grep -q" under pipefail fails whenever grep stops
  # reading before xwininfo has written everything.
  tree="$(xwininfo -tree -id "$TRAY" 2>/dev/null)" || return 1
  for w in $(xdotool search --onlyvisible --class "$1" 2>/dev/null); do
    grep -q "^ *$(printf '0x%x' "$w") " <<<"$tree" && { echo "$w"; return 0; }
  done
  return 1
}

# Right-clicks the tray icon of class CLASS, found anew each time: while trayer embeds it, the
# icon can be missing from a lookup for a moment.
right_click_icon() { local w; w="$(tray_icon "$1")" && xdotool mousemove --window "$w" 5 5 click 3; }

# True once nginx PID listens on PORT or has ended.
nginx_settled() { ! kill -0 "$1" 2>/dev/null || port_open "$2"; }

# nginx serving ROOT on a free port of 127.0.0.1 until exit; sets NGINX_PORT. EXTRA goes into
# the server block. PREFIXDIR receives nginx.conf, nginx.pid, error.log, access.log (request,
# status, bytes sent, user agent), stdout.log and the temporary files. On failure it shows
# error.log on stderr.
start_nginx()
{
  local root="$1" prefix="$2" extra="${3:-}" pid _
  mkdir -p "$prefix/tmp"
  for _ in 1 2 3 4 5; do
    NGINX_PORT="$(free_port)" || continue
    # One process running as the caller: no workers that would need to read ROOT as another user.
    cat >"$prefix/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  log_format brief '\$request \$status \$body_bytes_sent "\$http_user_agent"';
  access_log $prefix/access.log brief;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
$extra
  }
}
EOF
    nginx -e "$prefix/error.log" -p "$prefix" -c "$prefix/nginx.conf" </dev/null >"$prefix/stdout.log" 2>&1 &
    pid=$!
    PIDS+=("$pid")
    wait_for 10 nginx_settled "$pid" "$NGINX_PORT" || true
    if kill -0 "$pid" 2>/dev/null && port_open "$NGINX_PORT"; then
      return 0
    fi
    stop_pid "$pid" # the port was taken meanwhile, or nginx refused its configuration
    unset 'PIDS[${#PIDS[@]}-1]'
  done
  cat "$prefix/error.log" >&2 || true
  return 1
}

# Runs CMD... with its output in LOG. On failure it shows the log's last lines on stderr, names the
# log and returns the command's status.
run_quietly()
{
  local log="$1" status=0
  shift
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "failed ($status): $* (whole log: $log)" >&2
  fi
  return "$status"
}

# Configures BUILD (Ninja) and builds TARGET... there, with BUILD_JOBS parallel jobs if set.
cmake_build()
{
  local build="$1"
  shift
  cmake -S . -B "$build" -G Ninja && cmake --build "$build" --target "$@" ${BUILD_JOBS:+-j "$BUILD_JOBS"}
}

# cmake_build with its log in LOG: a build that succeeds prints one line.
build_quietly()
{
  local log="$1"
  shift
  echo "building ${*:2} in ${1#"$PWD"/} (log: ${log#"$PWD"/})"
  run_quietly "$log" cmake_build "$@"
}
