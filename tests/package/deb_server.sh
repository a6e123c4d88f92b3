#!/usr/bin/env bash
# Builds both Debian packages from a configured and built tree and checks the service's:
# lintian finds no error in either; unpacked into a throw-away root it holds the program,
# a systemd unit that systemd-analyze verify accepts, the /etc/default conffile with
# every setting of the program commented, the manual page and a changelog; its Depends
# name the package of every library the program links. Then the unit's command line is
# run as the unit runs it (its environment, a user of no account, the state folder as
# the only writable place) and the client sends it a run.
# Usage: deb_server.sh BUILD_DIR PELMORA SOURCE_DIR
source "$(dirname "$0")/common.sh"
build=$1 client=$(realpath "$2") src=$3
tmp=$(mktemp -d)
server_pid=
pg_started=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null || true
  [ -z "$pg_started" ] || runuser -u postgres -- "$pg_bin/pg_ctl" -D "$pg_started/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
# A signal ends the script through the cleanup too (bash runs no EXIT trap on one).
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

version=$("$client" -version 2>/dev/null)
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$tmp/cpack.log")"
deb=$tmp/out/pelmora-server_${version}_amd64.deb
[ -f "$deb" ] || fail "no pelmora-server_${version}_amd64.deb; cpack made: $(ls "$tmp/out")"
[ "$(dpkg-deb -f "$deb" Package)" = pelmora-server ] || fail "package name is $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"

command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps.sh test installs it)"
for d in "$tmp"/out/*.deb; do
  errors=$(lintian "$d" 2>&1 | grep '^E: ' || true)
  [ -z "$errors" ] || fail "lintian finds errors in $(basename "$d"):"$'\n'"$errors"
  dpkg-deb -c "$d" >"$tmp/contents"
  grep -q "usr/share/doc/$(dpkg-deb -f "$d" Package)/changelog.gz\$" "$tmp/contents" ||
    fail "$(basename "$d") has no Debian changelog"
done

root=$tmp/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$tmp/control"
program=$root/usr/bin/pelmora-server unit=$root/lib/systemd/system/pelmora-server.service
defaults=$root/etc/default/pelmora-server
for f in "$program" "$unit" "$defaults" "$root/usr/share/man/man8/pelmora-server.8.gz" \
  "$root/usr/share/doc/pelmora-server/copyright" "$root/usr/share/doc/pelmora-server/README.md" \
  "$root/usr/share/doc/pelmora-server/examples/nginx-site.conf"; do
  [ -s "$f" ] || fail "the package lacks ${f#"$root"}"
done
zcat "$root/usr/share/man/man8/pelmora-server.8.gz" | grep -q '^\.TH PELMORA\\-SERVER 8' ||
  fail "the manual page is not a gzipped section 8 page"
for section in COMMANDS BACKUP POSTGRESQL PROXY METRICS PURGE; do
  zcat "$root/usr/share/man/man8/pelmora-server.8.gz" | grep -q "^\.SH $section\$" ||
    fail "the manual page has no $section section"
done
grep -qx /etc/default/pelmora-server "$tmp/control/conffiles" || fail "/etc/default/pelmora-server is no conffile"
depends_cover_links "$deb" "$program" >/dev/null

# Every setting the program knows is in the defaults file, commented.
names=$("$program" -help 2>&1 | sed -n 's/.*(\(PELMORA_SERVER_[A-Z0-9_]*\))$/\1/p')
[ -n "$names" ] || fail "pelmora-server -help names no setting"
for name in $names; do
  grep -q "^#$name=" "$defaults" || fail "$name is not in /etc/default/pelmora-server"
done
! grep -q '^[^#[:space:]]' "$defaults" || fail "/etc/default/pelmora-server sets something: $(grep '^[^#]' "$defaults")"

# The unit: what it promises, and what systemd thinks of it (pointed at the unpacked
# program and manual page, as the installed ones would be).
for want in DynamicUser=yes StateDirectory=pelmora-server NoNewPrivileges=yes ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' \
  Environment=PELMORA_SERVER_LISTEN=127.0.0.1:8080 EnvironmentFile=-/etc/default/pelmora-server; do
  grep -qxF "$want" "$unit" || fail "the unit lacks $want"
done
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = /usr/bin/pelmora-server ] || fail "the unit starts $exec_start"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$tmp/pelmora-server.service"
verified=$(MANPATH=$root/usr/share/man systemd-analyze verify "$tmp/pelmora-server.service" 2>&1) ||
  fail "systemd-analyze verify refuses the unit:"$'\n'"$verified"
[ -z "$verified" ] || fail "systemd-analyze verify warns:"$'\n'"$verified"

# Run it as the unit would: its Environment= lines, then the (commented) defaults file,
# a user of no account, and a state folder standing in for /var/lib/pelmora-server (with
# STATE_DIRECTORY, as systemd sets it). run_service STATE [SETTING...]: the command line
# of ExecStart with the settings added, a run sent by the client, then SIGTERM.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 0755 "$tmp"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs)
fi
run_service() {
  local state=$1
  shift
  mkdir -m 0750 "$state"
  [ "$(id -u)" -ne 0 ] || chown 65534:65534 "$state"
  local env_args=()
  while IFS= read -r line; do env_args+=("$line"); done < <(sed -n 's/^Environment=//p' "$unit")
  while IFS= read -r line; do env_args+=("$line"); done < <(grep -v '^#' "$defaults" | grep '=' || true)
  env_args=("${env_args[@]//\/var\/lib\/pelmora-server/$state}")
  # Only the port changes: the test must not take 8080 from anyone.
  env_args=("${env_args[@]/PELMORA_SERVER_LISTEN=127.0.0.1:8080/PELMORA_SERVER_LISTEN=127.0.0.1:0}")
  env_args+=("STATE_DIRECTORY=$state" "$@")
  # Without WorkingDirectory= systemd starts a system service in /.
  (cd / && exec "${as_user[@]}" env -i "${env_args[@]}" $exec_start) 2>"$tmp/server.log" &
  server_pid=$!
  address=
  for _ in $(seq 1 100); do
    address=$(sed -n 's/.*"msg":"listening".*"address":"\([^"]*\)".*/\1/p; s/.*"address":"\([^"]*\)".*"listening".*/\1/p' \
      "$tmp/server.log" | head -1)
    [ -n "$address" ] && break
    kill -0 "$server_pid" 2>/dev/null || fail "the service ended:"$'\n'"$(cat "$tmp/server.log")"
    sleep 0.1
  done
  [ -n "$address" ] || fail "the service never said where it listens:"$'\n'"$(cat "$tmp/server.log")"
  address=${address#http://}
  case "$address" in 127.0.0.1:*) ;; *) fail "the service listens on $address, not on 127.0.0.1" ;; esac
  sent=$("$client" -send "$src/tests/server/data/run-desktop.json" -yes -server "http://$address" </dev/null 2>&1) ||
    fail "sending a run failed: $sent"$'\n'"$(cat "$tmp/server.log")"
  grep -q "^Your results: http://$address/" <<<"$sent" || fail "no address of the run: $sent"
  # The key pepper is made in the state folder, for the service's user alone.
  local pepper=$state/pelmora-server.pepper
  [ -s "$pepper" ] || fail "no key pepper in the state folder: $(ls -la "$state")"
  [ "$(stat -c %a "$pepper")" = 600 ] || fail "the key pepper has mode $(stat -c %a "$pepper")"
  kill -TERM "$server_pid"
  wait "$server_pid" || fail "the service did not end cleanly on SIGTERM:"$'\n'"$(cat "$tmp/server.log")"
  server_pid=
}

# The package's defaults: SQLite in the state folder.
exec_start=${exec_start//\/usr\/bin\//$root/usr/bin/}
run_service "$tmp/state"
db=$tmp/state/pelmora-server.db
[ -s "$db" ] || fail "no database in the state folder: $(ls -la "$tmp/state")"
if [ "$(id -u)" -eq 0 ]; then
  [ "$(stat -c %u "$db")" = 65534 ] || fail "the database belongs to $(stat -c %U "$db")"
fi

# PostgreSQL set up as README.md says: peer authentication over the Unix socket, a role
# and a database named after the service's user made with its createuser and createdb
# lines, and the defaults file's PostgreSQL line with the socket folder of this cluster.
pg_note="PostgreSQL part skipped (needs root and Debian's postgresql)"
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ "$(id -u)" -eq 0 ] && [ -n "$pg_bin" ] && id postgres >/dev/null 2>&1; then
  pg=$tmp/pg
  mkdir -m 0755 "$pg" "$pg/socket"
  chown postgres: "$pg" "$pg/socket"
  as_pg=(runuser -u postgres --)
  # Marked before the start: a start that times out may still leave a server running.
  pg_started=$pg
  "${as_pg[@]}" "$pg_bin/initdb" -D "$pg/data" -U postgres --auth-local=peer --auth-host=reject -E UTF8 --no-sync \
    >"$tmp/initdb.log" 2>&1 || fail "initdb failed:"$'\n'"$(cat "$tmp/initdb.log")"
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$pg/socket'" start >/dev/null ||
    fail "PostgreSQL did not start:"$'\n'"$(cat "$pg/server.log")"
  user=$(id -nu 65534)
  readme=$root/usr/share/doc/pelmora-server/README.md
  lines=$(grep -E '^ +sudo -u postgres create(user|db) ' "$readme" | sed 's/^ *//')
  [ "$(wc -l <<<"$lines")" = 2 ] || fail "README.md gives no createuser and createdb lines: $lines"
  while IFS= read -r line; do
    # The README's user is the unit's; here the service runs as $user, on this socket.
    line=${line//pelmora-server/$user}
    line=${line/sudo -u postgres /}
    read -r -a words <<<"$line"
    "${as_pg[@]}" "$pg_bin/${words[0]}" -h "$pg/socket" "${words[@]:1}" || fail "$line failed"
  done <<<"$lines"
  dsn=$(sed -n 's/^#PELMORA_SERVER_DB=\(postgres:.*\)$/\1/p' "$defaults")
  [ -n "$dsn" ] || fail "the defaults file has no PostgreSQL line"
  dsn=${dsn//pelmora-server/$user}
  dsn=${dsn//\/var\/run\/postgresql/$pg/socket}
  run_service "$tmp/pgstate" "PELMORA_SERVER_DB=$dsn"
  grep -q '"database":"postgres"' "$tmp/server.log" || fail "the service did not use PostgreSQL:"$'\n'"$(cat "$tmp/server.log")"
  pg_note="and with PostgreSQL as README.md sets it up"
fi
echo "ok: $(basename "$deb") passes lintian, its unit verifies and its command line takes a run; $pg_note"
