#!/usr/bin/env bash
# Signs a Windows program with Authenticode (SHA-256) through Debian's osslsigncode,
# in place, and checks the signature and its certificate chain before it replaces
# the unsigned file. Windows then names the operator as the publisher instead of
# warning about an unknown program.
#   tools/firma_authenticode.sh EXE (--certificado CERT.pem --clave CLAVE.pem | --pkcs12 FICHERO.p12)
#       [--contrasena-fichero FICHERO] [--sello URL] [--ca RAICES.pem]
# --certificado: the certificate followed by its intermediate ones (PEM or DER).
# --contrasena-fichero: a file holding the key's password (never on the command line).
# --sello: an RFC 3161 timestamp server, so that the signature outlives the certificate.
# --ca: the roots the chain is checked against (default: the system's).
set -euo pipefail
uso() {
  echo "uso: $0 EXE (--certificado CERT --clave CLAVE | --pkcs12 FICHERO) [--contrasena-fichero F] [--sello URL] [--ca RAICES]" >&2
  exit 2
}
[ $# -ge 1 ] || uso
exe=$1
shift
cert="" clave="" pkcs12="" contrasena="" sello="" ca=/etc/ssl/certs/ca-certificates.crt
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || uso
  case "$1" in
    --certificado) cert=$2 ;;
    --clave) clave=$2 ;;
    --pkcs12) pkcs12=$2 ;;
    --contrasena-fichero) contrasena=$2 ;;
    --sello) sello=$2 ;;
    --ca) ca=$2 ;;
    *) uso ;;
  esac
  shift 2
done
if [ -n "$pkcs12" ]; then
  [ -z "$cert$clave" ] || uso
  origen=(-pkcs12 "$pkcs12")
else
  [ -n "$cert" ] && [ -n "$clave" ] || uso
  origen=(-certs "$cert" -key "$clave")
fi
[ -f "$exe" ] || { echo "firma_authenticode: no existe '$exe'" >&2; exit 1; }
command -v osslsigncode >/dev/null || { echo "firma_authenticode: falta osslsigncode (tools/dependencias.sh --windows)" >&2; exit 1; }

opciones=(-h sha256 -n "TORVENHOLD Launcher" "${origen[@]}")
[ -z "$contrasena" ] || opciones+=(-readpass "$contrasena")
[ -z "$sello" ] || opciones+=(-ts "$sello")
firmado="$exe.firmado"
rm -f "$firmado"
trap 'rm -f "$firmado"' EXIT
if ! osslsigncode sign "${opciones[@]}" -in "$exe" -out "$firmado" >/dev/null; then
  echo "firma_authenticode: osslsigncode no pudo firmar '$exe'" >&2
  exit 1
fi
if ! informe=$(osslsigncode verify -CAfile "$ca" -TSA-CAfile "$ca" -in "$firmado" 2>&1); then
  echo "$informe" | grep -E 'Error|error|failed|Failed' >&2 || true
  echo "firma_authenticode: la firma de '$exe' no se pudo comprobar con las raíces de '$ca'" >&2
  exit 1
fi
mv -f "$firmado" "$exe"
trap - EXIT
echo "firmado con Authenticode (SHA-256): $exe"
