# Makes a delay-import library for one system DLL from mingw-w64's import library:
# every function it exports, bound on first call instead of at start-up.
#   cmake -DNM=... -DDLLTOOL=... -DIMPORTACION=libx.a -DDLL=x.dll -DSALIDA=libx_retardada.a -P retarda_dll.cmake
execute_process(COMMAND ${NM} ${IMPORTACION} OUTPUT_VARIABLE simbolos RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "nm ${IMPORTACION}: ${r}")
endif()
string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@?$]+" imports "${simbolos}")
set(def "LIBRARY ${DLL}\nEXPORTS\n")
foreach(i IN LISTS imports)
  string(REPLACE " I __imp_" "" nombre "${i}")
  # Interface and class identifiers some DLLs export (oleacc's IID_IAccessible) are
  # data: called through a delay thunk they would read the thunk's bytes. They come
  # from libuuid instead.
  if(nombre MATCHES "^(IID|CLSID|LIBID|DIID)_")
    continue()
  endif()
  string(APPEND def "  ${nombre}\n")
endforeach()
file(WRITE ${SALIDA}.def "${def}")
execute_process(COMMAND ${DLLTOOL} --input-def ${SALIDA}.def --dllname ${DLL} --output-delaylib ${SALIDA}
                RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "dlltool ${DLL}: ${r}")
endif()
