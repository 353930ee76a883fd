// Where the program's DLLs come from. A player runs the launcher from Downloads,
// where anything may sit beside it: a DLL that Windows looks for in the program's
// folder first would run with the player's rights. So every DLL that is not one of
// the system's known DLLs (which always come from System32) is delay-loaded and
// taken from System32 alone, and nothing is looked for in the current folder.
// Windows only; no Windows header here.
#pragma once

namespace tvh {

// First thing in the process: the default DLL search becomes System32 alone
// (SetDefaultDllDirectories, Windows 8 and later, and 7 with KB2533623), the
// current folder leaves the search where that call is missing, and the program's
// delay-loaded DLLs are loaded from System32 at once, so that a later load by bare
// name (a system DLL's own, which the search settings may not reach) finds them
// already in memory.
void protege_busqueda_dll();

// `nombre` ("shcore.dll") loaded from System32, its dependencies too; null when it
// cannot be loaded there (the system's error code is left as the last error).
void* carga_de_sistema(const wchar_t* nombre);

}  // namespace tvh
