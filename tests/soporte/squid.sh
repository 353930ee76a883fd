#!/usr/bin/env bash
# A real forward proxy for tests: squid on a free loopback port, the only resolver
# of a test name (its hosts file maps it to 127.0.0.1; it asks no DNS server), so a
# client that goes direct cannot reach that name at all.
#   squid.sh arranca CARPETA NOMBRE [--clave]   prints the port; squid stays in the background
#   squid.sh para CARPETA                       ends it
# With --clave the proxy asks every client for a user name and password (407).
# CARPETA must be new: access.log there lists every request. Run as root, squid
# drops to the user `proxy`, so its own files live in a folder of /tmp it may write
# (a test's temporary folder is private), which `para` removes.
set -euo pipefail
orden=${1:?orden}
carpeta=${2:?carpeta}

if [ "$orden" = para ]; then
  [ -f "$carpeta/trabajo" ] || exit 0
  trabajo=$(cat "$carpeta/trabajo")
  if [ -f "$trabajo/squid.pid" ]; then
    pid=$(cat "$trabajo/squid.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  # The log stays with the test's folder for its messages.
  cp "$trabajo/access.log" "$carpeta/access.log.final" 2>/dev/null || true
  rm -rf "$trabajo" "$carpeta/trabajo"
  exit 0
fi

nombre=${3:?nombre}
clave=0
[ "${4:-}" = "--clave" ] && clave=1
mkdir -p "$carpeta"
trabajo=$(mktemp -d /tmp/tvh-squid.XXXXXX)
chmod 0777 "$trabajo"
echo "$trabajo" >"$carpeta/trabajo"
ln -sf "$trabajo/access.log" "$carpeta/access.log"
echo "127.0.0.1 $nombre" >"$trabajo/hosts"
: >"$trabajo/claves"
chmod 0644 "$trabajo/hosts" "$trabajo/claves"

libre() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for _ in $(seq 1 20); do
  # Below the range of outgoing connections' ports (32768 on): one of those may
  # be held by a client and still not be bindable.
  puerto=$((20000 + RANDOM % 12000))
  libre "$puerto" || continue
  {
    echo "http_port 127.0.0.1:$puerto"
    echo "hosts_file $trabajo/hosts"
    echo "dns_nameservers 127.0.0.1"
    echo "cache deny all"
    if [ "$clave" -eq 1 ]; then
      echo "auth_param basic program /usr/lib/squid/basic_ncsa_auth $trabajo/claves"
      echo "acl con_clave proxy_auth REQUIRED"
      echo "http_access deny !con_clave"
    fi
    # Any port: the test servers listen where the system puts them.
    echo "acl SSL_ports port 1-65535"
    echo "http_access allow localhost"
    echo "http_access deny all"
    echo "access_log stdio:$trabajo/access.log"
    echo "cache_log $trabajo/cache.log"
    echo "pid_filename $trabajo/squid.pid"
    echo "coredump_dir $trabajo"
    echo "shutdown_lifetime 0 seconds"
    echo "pinger_enable off"
    [ "$(id -u)" -eq 0 ] && echo "cache_effective_user proxy"
  } >"$trabajo/squid.conf"
  squid -f "$trabajo/squid.conf" -N </dev/null >>"$trabajo/salida.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    if ! libre "$puerto"; then
      echo "$puerto"
      exit 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$trabajo/squid.pid"
done
echo "squid no arranca:" >&2
tail -n 20 "$trabajo/cache.log" "$trabajo/salida.txt" >&2 2>/dev/null || true
rm -rf "$trabajo" "$carpeta/trabajo"
exit 1
