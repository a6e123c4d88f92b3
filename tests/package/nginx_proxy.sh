#!/usr/bin/env bash
# The package's example nginx site in front of the built service, as its README sets it
# up: TLS at nginx, the links the service hands out under the public address, the claim
# page's delete form accepted through the proxy, and the claim address kept out of
# nginx's access log.
# Usage: nginx_proxy.sh PELMORA_SERVER SOURCE_DIR
source "$(dirname "$0")/common.sh"
server=$1 src=$2
command -v nginx >/dev/null || fail "nginx is not installed (scripts/deps.sh test installs it)"
tmp=$(mktemp -d)
server_pid= nginx_started=
cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  [ -z "$nginx_started" ] || nginx -p "$tmp" -c "$tmp/nginx.conf" -s stop 2>/dev/null || true
  rm -rf "$tmp"
}
# A signal ends the script through the cleanup too (bash runs no EXIT trap on one).
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
public=https://results.example.org:$port
"$server" -listen 127.0.0.1:0 -db "$tmp/runs.db" -rate 0 -base-url "$public" -trusted-proxy 127.0.0.1 \
  2>"$tmp/server.log" &
server_pid=$!
service=
for _ in $(seq 1 100); do
  service=$(sed -n 's/.*"msg":"listening","address":"http:\/\/\([^"]*\)".*/\1/p' "$tmp/server.log" | head -1)
  [ -n "$service" ] && break
  sleep 0.1
done
[ -n "$service" ] || fail "the service did not start: $(cat "$tmp/server.log")"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
  -subj /CN=results.example.org >/dev/null 2>&1 || fail "openssl could not make a certificate"
# The example as shipped, with this test's certificate, ports and service address; only
# IPv4, and the plain-HTTP redirect left out.
sed -e "s|/etc/letsencrypt/live/results.example.org/fullchain.pem|$tmp/cert.pem|" \
  -e "s|/etc/letsencrypt/live/results.example.org/privkey.pem|$tmp/key.pem|" \
  -e "s|127.0.0.1:8080|$service|g" -e "s|listen 443 ssl http2;|listen 127.0.0.1:$port ssl http2;|" \
  -e '/listen \[::\]/d' -e 's|listen 80;|listen 127.0.0.1:1 bind;|' \
  "$src/packaging/nginx-site.conf" >"$tmp/site.conf"
grep -q "proxy_pass http://$service" "$tmp/site.conf" || fail "the example does not proxy to 127.0.0.1:8080"
python3 - "$tmp/site.conf" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
# The redirecting server block: this test has no port 80.
t = re.sub(r"server \{\s*listen 127\.0\.0\.1:1 bind;.*?\n\}\n", "", t, count=1, flags=re.S)
open(sys.argv[1], "w").write(t)
PY
cat >"$tmp/nginx.conf" <<CONF
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events {}
http {
  access_log $tmp/access.log;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  include $tmp/site.conf;
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" 2>"$tmp/nginx.err" || fail "nginx did not start: $(cat "$tmp/nginx.err")"
nginx_started=1

curl_public() { curl -sk --resolve "results.example.org:$port:127.0.0.1" "$@"; }
answer=$(curl_public -H 'Content-Type: application/json' --data-binary "@$src/tests/server/data/run-desktop.json" \
  -w '\n%{http_code}' "$public/api/v1/runs")
[ "$(tail -1 <<<"$answer")" = 201 ] || fail "the run was not accepted through nginx: $answer"
body=$(head -1 <<<"$answer")
claim=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["claim_url"])' "$body")
run=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["url"])' "$body")
case "$claim" in "$public/claim/"*) ;; *) fail "the claim address is not under $public: $claim" ;; esac
token=${claim##*/}
page=$(curl_public "$claim")
check=$(sed -n 's/.*name="check" value="\([0-9a-f]*\)".*/\1/p' <<<"$page" | head -1)
[ -n "$check" ] || fail "no claim page through nginx: $page"
# A browser on the public site sends its origin.
deleted=$(curl_public -H "Origin: $public" -H 'Sec-Fetch-Site: same-origin' --data "action=delete&check=$check" \
  "$claim")
grep -q "The run was deleted." <<<"$deleted" || fail "the claim page's delete form was refused through nginx: $deleted"
[ "$(curl_public -o /dev/null -w '%{http_code}' "$run")" = 410 ] || fail "the deleted run's page is not gone"
nginx -p "$tmp" -c "$tmp/nginx.conf" -s reopen 2>/dev/null || true
grep -q "/api/v1/runs" "$tmp/access.log" || fail "nginx logged nothing: $(cat "$tmp/access.log")"
! grep -q "$token" "$tmp/access.log" "$tmp/server.log" || fail "the claim token is in a log"
echo "ok: the example nginx site serves the service over TLS, and the claim address stays out of its logs"
