#!/usr/bin/env bash
# The Debian package, end to end, on this machine: builds it, checks it with
# lintian, installs it with apt-get, checks the unit with systemd-analyze,
# runs the installed program the way its unit does (as the user quelmo, with
# the unit's capabilities and /etc/default/quelmo; where systemd is not PID 1
# the unit's ExecStart is run directly), logs in over HTTP and then over
# HTTPS with a certificate made for this run, and purges the package. The
# machine is left as it was: the program is stopped by its PID and the
# package purged on every exit, and the user quelmo (which a purge keeps, as
# Debian advises) is removed when this test made it.
#
#   package_test.sh BUILD_DIR
#
# Needs root (it installs into this machine). The dashboard listens on
# 127.0.0.1 only, on a free port other than 5001.
set -euo pipefail

BUILD_DIR=$(cd "$1" && pwd)
UNIT=/lib/systemd/system/quelmo.service
DATA=/var/lib/quelmo/Quelmo

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || fail "this test installs a package into the machine: run it as root"
# Never clobber an installation or account that was here before.
if dpkg-query -W -f='${Status}' quelmo 2>/dev/null | grep -q "installed\|config-files"; then
  fail "a quelmo package is installed already; purge it first"
fi
[ ! -e /var/lib/quelmo ] || fail "/var/lib/quelmo exists already; remove it first"
user_was_here=0
getent passwd quelmo >/dev/null && user_was_here=1

work=$(mktemp -d /tmp/quelmo-package-test.XXXXXX)
chmod 755 "$work"
server_pid=""

stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}

cleanup() {
  local status=$?
  set +e
  stop_server
  if dpkg-query -W -f='${Status}' quelmo 2>/dev/null | grep -q "installed\|config-files"; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quelmo </dev/null >"$work/purge-on-exit.log" 2>&1 ||
      cat "$work/purge-on-exit.log" >&2
  fi
  if [ "$user_was_here" -eq 0 ] && getent passwd quelmo >/dev/null; then
    deluser --system --quiet quelmo >/dev/null 2>&1
    getent group quelmo >/dev/null && delgroup --system --quiet quelmo >/dev/null 2>&1
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts ExecStart of the installed unit as systemd would: as the user and
# group quelmo, with the unit's ambient and bounding capabilities, no new
# privileges, HOME of the user, and the variables of /etc/default/quelmo.
# The source tree is hidden from it (a private mount namespace), so the
# pages can only come from where the package put them.
start_like_the_unit() {
  local exec_start caps
  exec_start=$(sed -n 's/^ExecStart=//p' "$UNIT")
  caps=$(sed -n 's/^AmbientCapabilities=//p' "$UNIT" | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ /,+/g')
  [ "$(sed -n 's/^CapabilityBoundingSet=//p' "$UNIT")" = "$(sed -n 's/^AmbientCapabilities=//p' "$UNIT")" ] ||
    fail "the test expects the bounding set to equal the ambient capabilities"
  grep -q '^User=quelmo$' "$UNIT" || fail "the unit does not run as quelmo"
  grep -q '^NoNewPrivileges=yes$' "$UNIT" || fail "the unit lets the program gain privileges"
  (
    set -a
    # shellcheck disable=SC1091
    . /etc/default/quelmo
    set +a
    eval "command=($exec_start)"
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/var/lib/quelmo LANG=C.UTF-8 \
      QUELMO_OPTIONS="${QUELMO_OPTIONS:-}" QUELMO_TFTP_ADDRESS="${QUELMO_TFTP_ADDRESS:-}" \
      unshare --mount --propagation private \
      sh -c 'mount -t tmpfs -o size=1m,mode=0755 none "$0" && exec "$@"' "$SOURCE_DIR" \
      setpriv --reuid=quelmo --regid=quelmo --init-groups \
      --inh-caps="-all,+$caps" --ambient-caps="-all,+$caps" --bounding-set="-all,+$caps" \
      --no-new-privs -- "${command[@]}"
  ) >"$work/server.log" 2>&1 &
  server_pid=$!
}

# Waits until `url` answers (any status), or the program exits.
wait_until_answering() {
  local url=$1
  shift
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; fail "quelmo exited at start"; }
    if curl -s -o /dev/null "$@" "$url"; then return 0; fi
    sleep 0.2
  done
  cat "$work/server.log" >&2
  fail "quelmo did not answer at $url"
}

# Logs in as admin at `base` (curl options follow) and checks the session.
log_in() {
  local base=$1
  shift
  local password headers
  password=$(cat "$DATA/initial_admin_password")
  headers="$work/login-headers.txt"
  curl -sS -o /dev/null -D "$headers" -c "$work/cookies.txt" "$@" \
    --data-urlencode username=admin --data-urlencode "password=$password" "$base/login"
  grep -q "^HTTP/1.1 302" "$headers" || { cat "$headers" >&2; fail "login at $base refused"; }
  grep -qi "^Location: /" "$headers" || fail "login at $base did not lead to the dashboard"
  curl -sS -f -b "$work/cookies.txt" "$@" "$base/api/me" | grep -q '"username":"admin"' ||
    fail "the session of $base is not admin's"
  curl -sS -f "$@" "$base/static/quelmo.js" | cmp -s - /usr/share/quelmo/static/quelmo.js ||
    fail "the dashboard's script is not the installed one"
}

SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
export SOURCE_DIR

step "build the package"
cmake --build "$BUILD_DIR" --target package >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; fail "the package did not build"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
deb="$BUILD_DIR/quelmo_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb"
cp "$deb" "$work/"
deb="$work/$(basename "$deb")"
chmod 644 "$deb"

step "lintian"
lintian_status=0
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v "running with root privileges" "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors or warnings"

step "install with apt-get (non-interactive, no input)"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" </dev/null >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install failed"; }
grep -q "initial_admin_password" "$work/install.log" ||
  { cat "$work/install.log" >&2; fail "the installation did not say where the password is"; }
[ "$(stat -c '%U %a' /var/lib/quelmo)" = "quelmo 750" ] || fail "/var/lib/quelmo is not quelmo's, mode 750"
[ "$(getent passwd quelmo | cut -d: -f6,7)" = "/var/lib/quelmo:/usr/sbin/nologin" ] ||
  fail "the user quelmo is not a system account with home /var/lib/quelmo"
[ "$(/usr/bin/quelmo --version | cut -d' ' -f1,2)" = "quelmo $version" ] || fail "quelmo --version"
/usr/bin/quelmo --bogus >/dev/null 2>&1 && fail "an unknown option was accepted"
[ -L /etc/systemd/system/multi-user.target.wants/quelmo.service ] || fail "the service is not enabled"

step "systemd-analyze verify"
systemd-analyze verify "$UNIT" || fail "systemd-analyze rejects the unit"

step "HTTP on 127.0.0.1 (from /etc/default/quelmo)"
http_port=$(free_port)
[ "$http_port" != 5001 ] || http_port=$(free_port)
cat >>/etc/default/quelmo <<EOT
QUELMO_OPTIONS="--listen 127.0.0.1:$http_port"
QUELMO_TFTP_ADDRESS=127.0.0.1
EOT
start_like_the_unit
wait_until_answering "http://127.0.0.1:$http_port/login"
[ "$(ps -o user= -p "$server_pid")" = "quelmo" ] || fail "quelmo does not run as the user quelmo"
# CAP_NET_BIND_SERVICE (10) and CAP_NET_RAW (13), nothing else.
grep -q "^CapEff:	0000000000002400$" "/proc/$server_pid/status" ||
  { grep Cap "/proc/$server_pid/status" >&2; fail "quelmo runs with other capabilities"; }
grep -q "Dashboard   : http://127.0.0.1:$http_port" "$work/server.log" ||
  { cat "$work/server.log" >&2; fail "the banner does not show the address"; }
log_in "http://127.0.0.1:$http_port"
stop_server

step "reinstall, as an upgrade does, keeps the data and the settings"
users_before=$(sha256sum "$DATA/users.json")
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb" </dev/null >"$work/reinstall.log" 2>&1 ||
  { cat "$work/reinstall.log" >&2; fail "apt-get install --reinstall failed"; }
[ "$(sha256sum "$DATA/users.json")" = "$users_before" ] || fail "reinstalling changed the accounts"
grep -q "^QUELMO_OPTIONS=\"--listen 127.0.0.1:$http_port\"" /etc/default/quelmo ||
  fail "reinstalling replaced the settings"
grep -q "initial_admin_password" "$work/reinstall.log" && fail "a reinstall spoke of a first password again"

step "HTTPS with a certificate made for this run"
mkdir "$work/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" >/dev/null 2>&1 || fail "openssl req"
chgrp quelmo "$work/tls/key.pem" && chmod 640 "$work/tls/key.pem"
https_port=$(free_port)
sed -i "s|^QUELMO_OPTIONS=.*|QUELMO_OPTIONS=\"--listen 127.0.0.1:$https_port --tls-cert $work/tls/cert.pem --tls-key $work/tls/key.pem\"|" \
  /etc/default/quelmo
start_like_the_unit
wait_until_answering "https://127.0.0.1:$https_port/login" --cacert "$work/tls/cert.pem"
log_in "https://127.0.0.1:$https_port" --cacert "$work/tls/cert.pem"
grep -qi "^Set-Cookie: quelmo_session=.*; Secure" "$work/login-headers.txt" || fail "the cookie is not Secure"
grep -qi "^Strict-Transport-Security: max-age=" "$work/login-headers.txt" || fail "no Strict-Transport-Security"
curl -s -o /dev/null --tls-max 1.1 --cacert "$work/tls/cert.pem" "https://127.0.0.1:$https_port/login" &&
  fail "TLS 1.1 was accepted"
stop_server

step "a key that is not the certificate's ends the start"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=other \
  -keyout "$work/tls/other.pem" -out /dev/null >/dev/null 2>&1
chgrp quelmo "$work/tls/other.pem" && chmod 640 "$work/tls/other.pem"
sed -i "s|--tls-key [^ \"]*|--tls-key $work/tls/other.pem|" /etc/default/quelmo
start_like_the_unit
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 1 ] || fail "a mismatched key gave exit status $status, not 1"
grep -q "does not belong to the certificate" "$work/server.log" || { cat "$work/server.log" >&2; fail "no clear message"; }

step "remove keeps the data, purge deletes it"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q quelmo </dev/null >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "apt-get remove failed"; }
[ -f "$DATA/users.json" ] || fail "removing the package deleted the data"
[ ! -e /usr/bin/quelmo ] || fail "removing left the binary"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quelmo </dev/null >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
[ ! -e /var/lib/quelmo ] || fail "purging left /var/lib/quelmo"
[ ! -e /etc/default/quelmo ] || fail "purging left /etc/default/quelmo"
[ ! -e /etc/systemd/system/multi-user.target.wants/quelmo.service ] || fail "purging left the service enabled"
[ ! -e /etc/systemd/system/quelmo.service ] || fail "purging left the service masked"
[ -z "$(pgrep -u quelmo || true)" ] || fail "a process of the user quelmo is still running"

echo "1 passed, 0 failed"
