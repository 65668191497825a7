#!/usr/bin/env bash
# Builds the Debian package from an existing build folder's binaries, checks
# its contents and control data, and runs the unpacked service with the
# packaged configuration against the test servers until it answers HTTP and
# stops cleanly on SIGTERM. Nothing is installed on the machine.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
src="$1"
build="$2"
version="$3"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
: "${DRIVER_TEST_ETCD:?start the test servers (scripts/test-servers.sh start DIR) and source DIR/env}"
: "${DRIVER_TEST_REDIS:?start the test servers (scripts/test-servers.sh start DIR) and source DIR/env}"

tmp="$(mktemp -d /tmp/driver-package-test.XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- build -----------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
deb="$tmp/out/driver_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $(basename "$deb") in: $(ls "$tmp/out")"

# --- file list ---------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$tmp/files"
expected=(
  /usr/bin/driver
  /usr/bin/driver-token
  /etc/driver/config.yaml
  /lib/systemd/system/driver.service
  /usr/share/doc/driver/copyright
  /usr/share/doc/driver/changelog.gz
  /usr/share/man/man1/driver.1.gz
  /usr/share/man/man1/driver-token.1.gz
)
if [ -d "$src/locales" ]; then
  for f in "$src"/locales/*.yaml; do expected+=("/usr/share/driver/locales/$(basename "$f")"); done
fi
for f in "${expected[@]}"; do
  grep -qx "$f" "$tmp/files" || fail "$f is not in the package: $(cat "$tmp/files")"
done
# Only the service's own programs: no tests, tools or benchmarks.
bins="$(grep '^/usr/bin/' "$tmp/files" | tr '\n' ' ')"
[ "$bins" = "/usr/bin/driver /usr/bin/driver-token " ] || fail "unexpected programs: $bins"

# --- control data --------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = driver ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
for f in Maintainer Section Priority Description; do
  [ -n "$(field "$f")" ] || fail "empty control field $f"
done
depends="$(field Depends)"
for dep in adduser libc6 libstdc++6 libsqlite3-0 libgrpc++ libhiredis libpq5 libmozjs-102-0; do
  [[ ", $depends" == *", $dep"* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -e "$deb" "$tmp/control"
grep -qx /etc/driver/config.yaml "$tmp/control/conffiles" || fail "config.yaml is not a conffile"
grep -q 'adduser --system' "$tmp/control/postinst" || fail "postinst makes no system user"
for s in postinst prerm postrm; do sh -n "$tmp/control/$s" || fail "$s: syntax error"; done

# --- lintian ---------------------------------------------------------------------
if command -v lintian >/dev/null; then
  lintian "$deb" >"$tmp/lintian.log" 2>&1 || true
  if grep -q '^E:' "$tmp/lintian.log"; then
    cat "$tmp/lintian.log"
    fail "lintian reports errors"
  fi
else
  echo "lintian not installed: its check is skipped (scripts/install-deps.sh installs it)"
fi

# --- unpacked tree -----------------------------------------------------------------
root="$tmp/root"
dpkg-deb -x "$deb" "$root"
unit="$root/lib/systemd/system/driver.service"
for line in 'User=driver' 'ExecStart=/usr/bin/driver -c /etc/driver/config.yaml' \
  'WorkingDirectory=/var/lib/driver' 'StateDirectory=driver' 'Restart=on-failure' \
  'KillSignal=SIGTERM' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'ReadWritePaths=/var/lib/driver' 'ProtectHome=yes' 'PrivateTmp=yes' \
  'WantedBy=multi-user.target'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# The stop may take deregistration (10 s) plus the request grace (10 s) and
# the exit's second: systemd must not kill it sooner.
stop="$(sed -n 's/^TimeoutStopSec=//p' "$unit")"
if [ -z "$stop" ] || [ "$stop" -lt 21 ]; then fail "TimeoutStopSec=$stop is shorter than the stop"; fi

conf="$root/etc/driver/config.yaml"
grep -q '/var/lib/driver/driver.db' "$conf" || fail "the SQLite file is not under /var/lib/driver"
grep -q 'AttemptJournal: /var/lib/driver/' "$conf" || fail "the journal is not under /var/lib/driver"
grep -q 'LocaleDir: /usr/share/driver/locales' "$conf" || fail "the catalogues are not used"
grep -qi 'placeholder' "$conf" || fail "the signing key is not marked as a placeholder"

# --- systemd-analyze verify ----------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
  mkdir "$tmp/units"
  printf '[Service]\nExecStart=/bin/true\n' >"$tmp/units/probe.service"
  if systemd-analyze verify "$tmp/units/probe.service" >/dev/null 2>&1; then
    # The binary is looked up where it was unpacked; every message counts.
    sed "s|/usr/bin/driver|$root/usr/bin/driver|" "$unit" >"$tmp/units/driver.service"
    if ! out="$(systemd-analyze verify "$tmp/units/driver.service" 2>&1)" || [ -n "$out" ]; then
      fail "systemd-analyze verify: $out"
    fi
  else
    echo "systemd-analyze verify cannot run here: the unit check is skipped"
  fi
else
  echo "systemd-analyze not installed: the unit check is skipped"
fi

# --- run the unpacked service -----------------------------------------------------------
"$root/usr/bin/driver" -v | grep -q "v$version" || fail "driver -v does not print v$version"

# A port in the ephemeral range that nothing listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}
http_port="$(free_port)"
grpc_port="$(free_port)"
name="driver-pkg-$$-$RANDOM"
state="$tmp/state"
mkdir "$state"
# The packaged file as it is; only the addresses and paths of this machine
# come from the environment.
(cd "$state" && exec env \
  "App.ServerName=$name" "App.EtcdConfig=/configs/$name/" \
  "App.Etcd.Endpoints=$DRIVER_TEST_ETCD" "App.Redis.Addrs=$DRIVER_TEST_REDIS" \
  "App.DB.Sqlite3.Path=$state/driver.db" "Service.AttemptJournal=$state/attempts.journal" \
  "App.LocaleDir=$root/usr/share/driver/locales" \
  "App.Server.HTTP.Port=$http_port" "App.Server.GRPC.Port=$grpc_port" \
  "$root/usr/bin/driver" -c "$conf") >"$tmp/driver.log" 2>&1 &
pid=$!

status=""
for _ in $(seq 1 60); do
  status="$(curl -s -o "$tmp/body" -w '%{http_code}' "http://127.0.0.1:$http_port/driver/driver/list" || true)"
  [ "$status" != "000" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/driver.log"; fail "driver exited before answering"; }
  sleep 0.5
done
[ "$status" = 401 ] || { cat "$tmp/driver.log"; fail "GET /driver/driver/list without a token answered $status"; }
grep -Eq '"code": *[1-9][0-9]*' "$tmp/body" ||
  fail "the error answer is not JSON with a code: $(cat "$tmp/body")"
[ -f "$state/driver.db" ] || fail "no SQLite file at $state/driver.db"

kill -TERM "$pid"
code=""
for _ in $(seq 1 60); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" && code=0 || code=$?
    break
  fi
  sleep 0.5
done
[ -n "$code" ] || { cat "$tmp/driver.log"; fail "driver still running 30 s after SIGTERM"; }
pid=""
[ "$code" = 0 ] || { cat "$tmp/driver.log"; fail "driver exited with $code after SIGTERM"; }
grep -q '服务退出' "$tmp/driver.log" || { cat "$tmp/driver.log"; fail "no stop line in the log"; }
echo "package $(basename "$deb") checked"
