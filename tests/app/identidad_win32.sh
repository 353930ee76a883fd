#!/usr/bin/env bash
# What Windows shows of the launcher's executable, read back from the file itself:
# the version fields, six icons in the first icon group, the embedded pictures, the
# application manifest, and no DLL bound at start-up outside the system's known ones.
#   identidad_win32.sh TORVENHOLD-Launcher.exe VERSION
set -euo pipefail
exe=$1
version=$2
rc=$(x86_64-w64-mingw32-windres -i "$exe" -O rc)
fallos=0
exige() {
  if ! grep -qF -- "$1" <<<"$rc"; then
    echo "falta en los recursos: $1"
    fallos=1
  fi
}
for campo in '"CompanyName", "TORVENHOLD"' '"ProductName", "TORVENHOLD Launcher"' \
  '"FileDescription", "TORVENHOLD Launcher"' "\"ProductVersion\", \"$version.0\"" \
  "\"FileVersion\", \"$version.0\"" '"OriginalFilename", "TORVENHOLD-Launcher.exe"' \
  '"InternalName", "TORVENHOLD-Launcher"' '"FONDO.PNG" RCDATA' '"ICONO.ICO" RCDATA' \
  '1 14 /* RT_GROUP_ICON */' '1 24 /* RT_MANIFEST */' 'level=""asInvoker""' \
  '<longPathAware' '<dpiAware' '<dpiAwareness' 'Microsoft.Windows.Common-Controls' 'version=""6.0.0.0""'; do
  exige "$campo"
done
iconos=$(grep -c ' 3 /\* RT_ICON \*/' <<<"$rc" || true)
if [ "$iconos" -ne 6 ]; then
  echo "iconos: $iconos, se esperaban 6"
  fallos=1
fi
# System DPI aware from the first window on: Windows must not stretch a bitmap of
# the window (blurred text), and the window scales itself.
if ! grep -qE 'dpiAware[^<]*>true<' <<<"$rc" || ! grep -qE 'dpiAwareness[^<]*>system<' <<<"$rc"; then
  echo "el manifest no declara DPI del sistema"
  fallos=1
fi

# Bound at start-up only what Windows 7 and later load from System32 whatever the
# program's folder holds (their KnownDLLs); every other system DLL is delay-loaded
# from System32 alone.
conocidas='^(advapi32|comdlg32|gdi32|imm32|kernel32|msvcrt|ole32|oleaut32|rpcrt4|shell32|shlwapi|user32|ws2_32)\.dll$'
while read -r dll; do
  if ! grep -qiE "$conocidas" <<<"$dll"; then
    echo "enlaza al arrancar una DLL que Windows buscaría junto al programa: $dll"
    fallos=1
  fi
done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')

[ "$fallos" -eq 0 ] && echo "identidad de $(basename "$exe"): correcta"
exit "$fallos"
