#!/usr/bin/env bash
# The Windows program under Wine on the networks players have, against real
# servers on loopback: a forward proxy (squid) set in the user's Internet settings
# and alone able to resolve the store's name, one that asks for a password, and a
# web server (nginx) over HTTP and HTTPS that redirects between the two; and in a
# folder where a stranger left copies of system DLLs. Runs in a Wine prefix of its
# own: the proxy settings and the test authority must not reach the other tests.
#   red_win32.sh TORVENHOLD-Launcher.exe squid.sh tvh-dll-plantada.dll
set -euo pipefail
lanzador=$1
squid_sh=$2
plantada=$3
t=$(mktemp -d /tmp/tvh-red.XXXXXX)
chmod 0755 "$t"
export WINEPREFIX="$t/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

fin() {
  bash "$squid_sh" para "$t/squid" || true
  bash "$squid_sh" para "$t/squid_clave" || true
  [ -f "$t/nginx/nginx.pid" ] && kill "$(cat "$t/nginx/nginx.pid")" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$t"
}
trap fin EXIT

fallos=0
falla() {
  echo "FALLO: $*"
  fallos=1
}
libre() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Below the system's range for outgoing connections (32768 on), where another
# test's client may hold a port that no one listens on and that still cannot be bound.
puerto_libre() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    libre "$p" && { echo "$p"; return; }
  done
}
hex() { od -An -tx1 -v | tr -d ' \n'; }
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
ventanas() { winepath -w "$1"; }

# --- The store: two files and their manifests ---
mkdir -p "$t/www/files/_retail_/Data" "$t/bin"
printf 'MZ juego' >"$t/www/files/_retail_/Wow.exe"
head -c 300000 /dev/urandom >"$t/www/files/_retail_/Data/data.000"
entrada() { printf '{"path":"%s","size":%s,"md5":"%s"}' "$1" "$(stat -c %s "$t/www/files/$1")" "$(md5sum <"$t/www/files/$1" | cut -c1-32)"; }
ficheros="[$(entrada _retail_/Wow.exe),$(entrada _retail_/Data/data.000)]"
manifest() { printf '{"version":"12.1.0","base_url":"%s","files":%s%s}' "$1" "$ficheros" "${2:-}" >"$t/www/$3"; }

# --- nginx: plain HTTP and HTTPS with a test authority ---
mkdir -p "$t/tls" "$t/nginx"
(
  cd "$t/tls"
  printf '[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=TVH autoridad de prueba\n[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n' >ca.cnf
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost,DNS:tienda.prueba\nauthorityKeyIdentifier=keyid\n' >srv.ext
  openssl req -x509 -config ca.cnf -extensions v3_ca -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile srv.ext -out srv.pem 2>/dev/null
)
# Another process may take a port between the look and nginx's bind: then again,
# on other ports.
for intento in 1 2 3 4 5; do
  plano=$(puerto_libre)
  seguro=$(puerto_libre)
  [ "$plano" = "$seguro" ] && seguro=$(puerto_libre)
  usuario=""
  [ "$(id -u)" -eq 0 ] && usuario="user root root;"
  cat >"$t/nginx/nginx.conf" <<CONF
$usuario
daemon off;
pid $t/nginx/nginx.pid;
error_log $t/nginx/error.log;
events {}
http {
  access_log $t/nginx/access.log;
  client_body_temp_path $t/nginx/cuerpo;
  proxy_temp_path $t/nginx/proxy;
  fastcgi_temp_path $t/nginx/fastcgi;
  uwsgi_temp_path $t/nginx/uwsgi;
  scgi_temp_path $t/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$plano;
    root $t/www;
    location = /sube { return 302 https://localhost:$seguro/manifest.json; }
  }
  server {
    listen 127.0.0.1:$seguro ssl;
    ssl_certificate $t/tls/srv.pem;
    ssl_certificate_key $t/tls/srv.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $t/www;
    location = /baja { return 302 http://127.0.0.1:$plano/manifest.json; }
    location = /baja_lanzador { return 302 http://127.0.0.1:$plano/TORVENHOLD-Launcher.exe; }
    location /desvio/ { rewrite ^/desvio/(.*)\$ http://127.0.0.1:$plano/files/\$1 redirect; }
    # Spellings of a plain address that only a parser tells apart; sent as written.
    absolute_redirect off;
    location = /una_barra { return 302 "http:/127.0.0.1:$plano/cebo.json"; }
    location = /tres_barras { return 302 "http:///127.0.0.1:$plano/cebo.json"; }
    location = /mayusculas { return 302 "HTTP://127.0.0.1:$plano/cebo.json"; }
    location = /blancos { return 302 "   http://127.0.0.1:$plano/cebo.json"; }
    location = /sin_esquema { return 302 "//127.0.0.1:$plano/cebo.json"; }
  }
}
CONF
  rm -f "$t/nginx/nginx.pid"
  nginx -c "$t/nginx/nginx.conf" -p "$t/nginx" </dev/null >"$t/nginx/salida.txt" 2>&1 &
  pid_nginx=$!
  # nginx writes its pid only once every listener is bound.
  for _ in $(seq 1 100); do
    [ -s "$t/nginx/nginx.pid" ] && break
    kill -0 "$pid_nginx" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$t/nginx/nginx.pid" ] && kill -0 "$pid_nginx" 2>/dev/null && break
  kill "$pid_nginx" 2>/dev/null
  wait "$pid_nginx" 2>/dev/null
done
libre "$seguro" && { cat "$t/nginx/salida.txt" "$t/nginx/error.log" 2>/dev/null; echo "nginx no arranca"; exit 1; }

manifest "files/" "" manifest.json
manifest "https://localhost:$seguro/desvio/" "" m_desvio.json
manifest "files/" ",\"launcher\":{\"md5\":\"0123456789abcdef0123456789abcdef\",\"version\":\"9.9.9\",\"url\":\"https://localhost:$seguro/baja_lanzador\"}" m_lanzador.json

# --- The prefix and the launcher's copy ---
wine cmd /c ver >/dev/null 2>&1 || true
cp "$lanzador" "$t/bin/TORVENHOLD-Launcher.exe"
exe="$t/bin/TORVENHOLD-Launcher.exe"
n=0
# Runs an unattended install into a new folder; sets $codigo and $registro.
# $preferidas: DLLs Wine must take from the search path before its own, as Windows
# does (Wine reads that from its own environment only, never from a parent's).
preferidas=""
instala() {
  n=$((n + 1))
  rm -f "$t/bin/launcher.log"
  codigo=0
  WINEDLLOVERRIDES="mscoree,mshtml=${preferidas:+;$preferidas=n,b}" \
    wine "$exe" --auto "$@" --dir "$(ventanas "$t/juego$n")" </dev/null >/dev/null 2>&1 || codigo=$?
  registro=$(cat "$t/bin/launcher.log" 2>/dev/null || true)
}
instalado() { cmp -s "$t/juego$n/_retail_/Data/data.000" "$t/www/files/_retail_/Data/data.000" && cmp -s "$t/juego$n/_retail_/Wow.exe" "$t/www/files/_retail_/Wow.exe"; }
espera() {
  local que=$1 codigo_esperado=$2 texto=${3:-}
  if [ "$codigo" -ne "$codigo_esperado" ]; then falla "$que: salida $codigo, se esperaba $codigo_esperado"$'\n'"$registro"; return; fi
  if [ -n "$texto" ] && ! grep -qF -- "$texto" <<<"$registro"; then falla "$que: falta '$texto' en el registro"$'\n'"$registro"; return; fi
  echo "bien: $que"
}

# --- Proxy from the user's Internet settings ---
sq=$(bash "$squid_sh" arranca "$t/squid" tienda.prueba)
tienda="http://tienda.prueba:$plano/manifest.json"
instala --sin-autoupdate --manifest "$tienda"
espera "sin proxy, el nombre de la tienda no se resuelve" 3 "no se pudo resolver el nombre"

ajustes='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
pon_proxy() {
  local proxy=$1 blob
  # What Internet Options writes: the flags (direct | named proxy), the proxy,
  # an empty exception list and no script.
  blob="46000000$(le32 1)$(le32 3)$(le32 ${#proxy})$(printf '%s' "$proxy" | hex)$(le32 0)$(le32 0)$(printf '%064d' 0)"
  wine reg add "$ajustes" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
  wine reg add "$ajustes" /v ProxyServer /t REG_SZ /d "$proxy" /f >/dev/null 2>&1
  wine reg add "$ajustes\\Connections" /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f >/dev/null 2>&1
}
pon_proxy "127.0.0.1:$sq"
instala --sin-autoupdate --manifest "$tienda"
espera "instala por el proxy de los ajustes de Internet" 0
instalado || falla "los ficheros instalados por el proxy no son los de la tienda"
grep -qF "tienda.prueba:$plano/files/_retail_/Data/data.000" "$t/squid/access.log" ||
  falla "el proxy no vio las descargas"$'\n'"$(cat "$t/squid/access.log")"

sq_clave=$(bash "$squid_sh" arranca "$t/squid_clave" tienda.prueba --clave)
pon_proxy "127.0.0.1:$sq_clave"
instala --sin-autoupdate --manifest "$tienda"
espera "un proxy que pide clave lo dice" 3 "el proxy pide usuario y contraseña (HTTP 407)"
pon_proxy "127.0.0.1:$sq"

# --- HTTPS with the test authority in this prefix's trusted roots ---
der=$(openssl x509 -in "$t/tls/ca.pem" -outform DER | hex)
huella=$(openssl x509 -in "$t/tls/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
wine reg add "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$huella" /v Blob /t REG_BINARY \
  /d "20000000$(le32 1)$(le32 $((${#der} / 2)))$der" /f >/dev/null 2>&1

instala --sin-autoupdate --manifest "https://tienda.prueba:$seguro/manifest.json"
espera "instala por HTTPS a través del proxy (CONNECT)" 0
instalado || falla "los ficheros instalados por HTTPS no son los de la tienda"
grep -qF "CONNECT tienda.prueba:$seguro" "$t/squid/access.log" || falla "el proxy no vio el CONNECT"

instala --sin-autoupdate --manifest "http://127.0.0.1:$plano/sube"
espera "de http a https se sigue" 0
instala --sin-autoupdate --manifest "https://localhost:$seguro/baja"
espera "de https a http se rechaza: manifest" 3 "redirección a una dirección sin cifrar rechazada"
instala --sin-autoupdate --manifest "https://localhost:$seguro/m_desvio.json"
espera "de https a http se rechaza: ficheros" 2 "redirección a una dirección sin cifrar rechazada"
instala --manifest "https://localhost:$seguro/m_lanzador.json"
espera "de https a http se rechaza: lanzador" 0 "autoupdate fallo: redirección a una dirección sin cifrar rechazada"
grep -q "GET /TORVENHOLD-Launcher.exe" "$t/nginx/access.log" && falla "se pidió el lanzador por la dirección sin cifrar"
cp "$t/www/manifest.json" "$t/www/cebo.json"
for grafia in una_barra tres_barras mayusculas blancos; do
  instala --sin-autoupdate --manifest "https://localhost:$seguro/$grafia"
  espera "de https a http se rechaza: Location $grafia" 3 "redirección a una dirección sin cifrar rechazada"
done
# Scheme-relative keeps HTTPS: the plain server meets a TLS greeting, not a request.
instala --sin-autoupdate --manifest "https://localhost:$seguro/sin_esquema"
espera "una Location sin esquema sigue en https" 3
grep -q "GET /cebo.json" "$t/nginx/access.log" && falla "se pidió el manifest por la dirección sin cifrar"

# --- DLLs a stranger left beside the launcher (a player's Downloads) ---
# First a control: a DLL that Wine's own user32 binds at start-up by the plain
# search is taken from beside the program once Wine is told to prefer such files,
# so the marks below can be seen at all.
cp "$plantada" "$t/bin/version.dll"
preferidas=version
instala --sin-autoupdate --manifest "http://127.0.0.1:$plano/manifest.json"
if [ -f "$t/bin/version.dll.cargada" ]; then echo "bien: control, una DLL junto al programa se ve cargada"; else
  falla "control: la DLL de prueba junto al programa no se cargó; la comprobación siguiente no vería nada"
fi
rm -f "$t/bin/version.dll" "$t/bin/version.dll.cargada"
# The system DLLs the launcher itself uses that are not Windows' known DLLs.
# (shcore is not among them: Wine's own shell32 binds it at start-up by the plain
# search, where Windows takes it, a known DLL, from System32.)
propias="winhttp bcrypt msimg32 windowscodecs"
for d in $propias; do cp "$plantada" "$t/bin/$d.dll"; done
preferidas=$(tr ' ' ',' <<<"$propias")
instala --sin-autoupdate --manifest "http://127.0.0.1:$plano/manifest.json"
espera "instala con DLLs ajenas a su lado" 0
instalado || falla "con DLLs ajenas a su lado, los ficheros no son los de la tienda"
for d in $propias; do
  if [ -f "$t/bin/$d.dll.cargada" ]; then falla "cargó la $d.dll que había a su lado"; fi
done
preferidas=""

[ "$fallos" -eq 0 ] && echo "red_win32: todo bien"
exit "$fallos"
