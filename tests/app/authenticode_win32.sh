#!/usr/bin/env bash
# Signs a copy of the launcher with a throw-away certificate through the release's
# own signing step, and checks what Windows will read of it: a valid SHA-256
# Authenticode signature by that certificate, and the version, icon and manifest
# still in place. A byte changed afterwards breaks the signature.
#   authenticode_win32.sh TORVENHOLD-Launcher.exe VERSION
set -uo pipefail
exe=$1
version=$2
raiz=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fallos=0
falla() { echo "FALLO: $*"; fallos=1; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/clave.pem" -out "$tmp/cert.pem" -days 2 \
  -subj "/CN=TORVENHOLD prueba" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1 || { echo "sin openssl"; exit 1; }
firmado="$tmp/TORVENHOLD-Launcher.exe"
cp "$exe" "$firmado"
antes=$(md5sum <"$exe")
"$raiz/tools/firma_authenticode.sh" "$firmado" --certificado "$tmp/cert.pem" --clave "$tmp/clave.pem" \
  --ca "$tmp/cert.pem" || falla "no firmó"
[ "$(md5sum <"$exe")" = "$antes" ] || falla "cambió el original"
cmp -s "$exe" "$firmado" && falla "la copia sigue sin firmar"

informe=$(osslsigncode verify -CAfile "$tmp/cert.pem" -in "$firmado" 2>&1) || falla "la firma no se comprueba: $informe"
for linea in 'Signature verification: ok' 'Message digest algorithm  : SHA256' 'Subject: /CN=TORVENHOLD prueba' \
  'Text description: TORVENHOLD Launcher'; do
  grep -qF -- "$linea" <<<"$informe" || falla "falta en la comprobación: $linea"
done
bash "$raiz/tests/app/identidad_win32.sh" "$firmado" "$version" || falla "la identidad no sobrevivió a la firma"

# One byte of code changed after signing: the digest no longer matches.
printf '\x90' | dd of="$firmado" bs=1 seek=4096 conv=notrunc status=none
osslsigncode verify -CAfile "$tmp/cert.pem" -in "$firmado" >/dev/null 2>&1 && falla "un byte cambiado pasó"

# A key that is not the certificate's signs nothing, and the file stays as it was.
cp "$exe" "$tmp/otro.exe"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/otra.pem" >/dev/null 2>&1
"$raiz/tools/firma_authenticode.sh" "$tmp/otro.exe" --certificado "$tmp/cert.pem" --clave "$tmp/otra.pem" \
  --ca "$tmp/cert.pem" >/dev/null 2>&1 && falla "firmó con una clave ajena"
cmp -s "$exe" "$tmp/otro.exe" || falla "una firma fallida tocó el fichero"
[ -e "$tmp/otro.exe.firmado" ] && falla "quedó el fichero a medias"

[ "$fallos" -eq 0 ] && echo "authenticode: correcto"
exit "$fallos"
