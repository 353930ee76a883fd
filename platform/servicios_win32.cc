// Operating-system services on Windows. Handles are created non-inheritable; a
// child gets only the handles made for it, so processes started from other threads
// at the same moment never see each other's pipes.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/dll_win32.h"
#include "platform/error.h"
#include "platform/procesos_win32.h"
#include "platform/servicios.h"
#include "platform/texto_win32.h"

namespace tvh {

namespace {

using Monotono = std::chrono::steady_clock;

// The one place where a system code becomes the text a player or the log sees.
// `programa`: what the system's text names where it has an insert ("%1 no es una
// aplicación Win32 válida").
[[noreturn]] void falla(const std::string& que, DWORD codigo = GetLastError(), std::string_view programa = {}) {
  throw Error(que + ": " + texto_sistema(codigo, programa));
}

std::string texto_segundos(double s) {
  std::ostringstream o;
  o << s;
  return o.str();
}

bool winsock_listo() {
  static std::once_flag una;
  static bool listo = false;
  std::call_once(una, [] {
    WSADATA d;
    listo = WSAStartup(MAKEWORD(2, 2), &d) == 0;
  });
  return listo;
}

// Without the flag (systems before Windows 7 SP1) the handle is made
// non-inheritable afterwards.
SOCKET socket_propio(int familia, int tipo, int protocolo) {
  SOCKET s = WSASocketW(familia, tipo, protocolo, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = WSASocketW(familia, tipo, protocolo, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

class Asa {
 public:
  explicit Asa(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Asa() { pon(nullptr); }
  Asa(const Asa&) = delete;
  Asa& operator=(const Asa&) = delete;
  HANDLE h() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void pon(HANDLE h) {
    if (h_) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_;
};

Monotono::time_point plazo_desde_ahora(double segundos) {
  // Bounded so that an absurd time-out cannot overflow the clock.
  double s = std::clamp(segundos, 0.0, 1e7);
  return Monotono::now() + std::chrono::duration_cast<Monotono::duration>(std::chrono::duration<double>(s));
}

DWORD ms_hasta(Monotono::time_point fin) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(fin - Monotono::now()).count();
  return static_cast<DWORD>(std::clamp<decltype(ms)>(ms, 0, 60'000));
}

bool mismo_nombre(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The name of an entry; the hidden "=C:=C:\dir" entries keep their leading '='.
std::wstring_view nombre_de(std::wstring_view entrada) { return entrada.substr(0, entrada.find(L'=', 1)); }

std::vector<std::wstring> entorno_ancho() {
  std::vector<std::wstring> v;
  wchar_t* bloque = GetEnvironmentStringsW();
  if (bloque == nullptr) return v;
  for (const wchar_t* p = bloque; *p != L'\0'; p += v.back().size() + 1) v.emplace_back(p);
  FreeEnvironmentStringsW(bloque);
  return v;
}

// The read end of a pipe for the child's output, read with overlapped I/O so that
// one thread follows both streams and the process at once.
class Lector {
 public:
  Lector(std::string& destino, const std::string& programa) : destino_(destino) {
    static std::atomic<unsigned> n{0};
    std::wstring nombre = L"\\\\.\\pipe\\tvh-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n++);
    lectura_.pon(CreateNamedPipeW(nombre.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr));
    if (!lectura_) falla("no se pudo crear una tubería para '" + programa + "'");
    // Inheritable, made just for this child and closed here once it has started.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    escritura_.pon(CreateFileW(nombre.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!escritura_) falla("no se pudo crear una tubería para '" + programa + "'");
    evento_.pon(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!evento_) falla("no se pudo crear una tubería para '" + programa + "'");
  }
  ~Lector() { cancela(); }
  HANDLE escritura() const { return escritura_.h(); }
  void suelta_escritura() { escritura_.pon(nullptr); }
  HANDLE evento() const { return evento_.h(); }
  bool abierto() const { return abierto_; }
  bool pendiente() const { return pendiente_; }

  // Reads until one read has to wait or the stream ends.
  void lee() {
    while (abierto_ && !pendiente_) {
      ov_ = OVERLAPPED{};
      ov_.hEvent = evento_.h();
      ResetEvent(evento_.h());
      if (!ReadFile(lectura_.h(), buf_, sizeof buf_, nullptr, &ov_) && GetLastError() != ERROR_IO_PENDING) {
        abierto_ = false;  // ERROR_BROKEN_PIPE: every writer has closed
        return;
      }
      pendiente_ = true;
      recoge(false);
    }
  }
  // Takes a read that completed; true when it did.
  bool recoge(bool esperar) {
    if (!pendiente_) return false;
    DWORD n = 0;
    if (GetOverlappedResult(lectura_.h(), &ov_, &n, esperar)) {
      destino_.append(buf_, n);
      pendiente_ = false;
      return true;
    }
    DWORD e = GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return false;
    pendiente_ = false;
    // A cancelled read leaves the stream open; anything else ends it.
    if (e != ERROR_OPERATION_ABORTED) abierto_ = false;
    return true;
  }
  // What is already in the pipe, without waiting for writers that linger.
  void vacia() {
    cancela();
    while (abierto_) {
      DWORD hay = 0;
      if (!PeekNamedPipe(lectura_.h(), nullptr, 0, nullptr, &hay, nullptr) || hay == 0) return;
      lee();
      if (pendiente_) recoge(true);
    }
  }

 private:
  void cancela() {
    if (!pendiente_) return;
    CancelIoEx(lectura_.h(), &ov_);
    recoge(true);
  }

  std::string& destino_;
  Asa lectura_, escritura_, evento_;
  OVERLAPPED ov_{};
  char buf_[65536];
  bool pendiente_ = false;
  bool abierto_ = true;
};

class ListaAtributos {
 public:
  explicit ListaAtributos(std::vector<HANDLE> heredables) : heredables_(std::move(heredables)) {
    SIZE_T n = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &n);
    memoria_.resize(n);
    lista_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoria_.data());
    if (!InitializeProcThreadAttributeList(lista_, 1, 0, &n)) {
      lista_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(lista_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, heredables_.data(),
                                   heredables_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(lista_);
      lista_ = nullptr;
    }
  }
  ~ListaAtributos() {
    if (lista_) DeleteProcThreadAttributeList(lista_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST lista() const { return lista_; }

 private:
  std::vector<HANDLE> heredables_;
  std::vector<char> memoria_;
  LPPROC_THREAD_ATTRIBUTE_LIST lista_ = nullptr;
};

// The child and everything it starts, ended together when we give up on them or
// when this object goes (even if we leave by an exception).
class Arbol {
 public:
  Arbol() {
    trabajo_.pon(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limites{};
    // A descendant that asks to leave (a detached start) may: only what stays is ended.
    limites.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (trabajo_ && !SetInformationJobObject(trabajo_.h(), JobObjectExtendedLimitInformation, &limites, sizeof limites)) {
      trabajo_.pon(nullptr);
    }
  }
  ~Arbol() {
    if (proceso_ && !trabajo_) TerminateProcess(proceso_.h(), 1);
  }
  // Takes the suspended child; without a job (a parent job that forbids nesting)
  // only the child itself can be ended.
  void adopta(const PROCESS_INFORMATION& pi) {
    proceso_.pon(pi.hProcess);
    if (trabajo_ && !AssignProcessToJobObject(trabajo_.h(), pi.hProcess)) trabajo_.pon(nullptr);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
  }
  HANDLE proceso() const { return proceso_.h(); }
  void termina() {
    if (!trabajo_ || !TerminateJobObject(trabajo_.h(), 1)) TerminateProcess(proceso_.h(), 1);
    WaitForSingleObject(proceso_.h(), INFINITE);
  }

 private:
  Asa trabajo_, proceso_;
};

}  // namespace

// --- Command lines and environment blocks ---

std::wstring programa_de_linea(std::wstring_view linea) {
  if (!linea.empty() && linea[0] == L'"') {
    const std::size_t cierre = linea.find(L'"', 1);
    return std::wstring(linea.substr(1, cierre == std::wstring_view::npos ? std::wstring_view::npos : cierre - 1));
  }
  return std::wstring(linea.substr(0, linea.find_first_of(L" \t")));
}

std::wstring cita_argumento(std::wstring_view a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(a);
  std::wstring r = L"\"";
  std::size_t barras = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    r.append(c == L'"' ? 2 * barras + 1 : barras, L'\\');
    barras = 0;
    r += c;
  }
  r.append(2 * barras, L'\\');
  return r + L"\"";
}

std::wstring linea_de_ordenes(std::wstring_view programa, const std::vector<std::wstring>& argumentos) {
  std::wstring r = L"\"" + std::wstring(programa) + L"\"";
  for (const std::wstring& a : argumentos) r += L" " + cita_argumento(a);
  return r;
}

std::wstring bloque_entorno(std::vector<std::wstring> entradas) {
  std::stable_sort(entradas.begin(), entradas.end(), [](const std::wstring& a, const std::wstring& b) {
    std::wstring_view x = nombre_de(a), y = nombre_de(b);
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring r;
  for (const std::wstring& e : entradas) {
    r += e;
    r += L'\0';
  }
  if (r.empty()) r += L'\0';
  return r + L'\0';
}

// --- Sockets ---

std::intptr_t escucha_local(int puerto, bool /*reutiliza*/, FalloEscucha* fallo) {
  if (!winsock_listo()) throw Error("no se pudo iniciar la red de Windows");
  SOCKET s = socket_propio(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) falla("no se pudo crear el socket de escucha", static_cast<DWORD>(WSAGetLastError()));
  // Without it another program could bind the same port with SO_REUSEADDR and
  // share (or steal) the lock.
  BOOL si = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&si), sizeof si);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (puerto < 0 || puerto > 65535 || bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      listen(s, 1) != 0) {
    const int e = WSAGetLastError();
    closesocket(s);
    if (fallo != nullptr) *fallo = e == WSAEACCES ? FalloEscucha::prohibido : FalloEscucha::ocupado;
    return -1;
  }
  return static_cast<std::intptr_t>(s);
}

namespace {

// The rows of one of the system's TCP tables of listeners; none when it cannot be read.
std::optional<std::vector<char>> tabla_de_escuchas(ULONG familia) {
  std::vector<char> b(16384);
  for (int i = 0; i < 4; ++i) {
    DWORD n = static_cast<DWORD>(b.size());
    DWORD r = GetExtendedTcpTable(b.data(), &n, FALSE, familia, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (r == NO_ERROR) return b;
    if (r != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    b.resize(n + 4096);  // the table may grow between the two calls
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> escucha_en(int puerto) {
  if (puerto < 0 || puerto > 65535) return false;
  const u_short p = htons(static_cast<u_short>(puerto));
  std::optional<std::vector<char>> v4 = tabla_de_escuchas(AF_INET);
  if (!v4) return std::nullopt;
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& f = t4->table[i];
    if (static_cast<u_short>(f.dwLocalPort) != p || f.dwState != MIB_TCP_STATE_LISTEN) continue;
    if (f.dwLocalAddr == htonl(INADDR_LOOPBACK) || f.dwLocalAddr == htonl(INADDR_ANY)) return true;
  }
  // A dual-stack listener on every IPv6 address holds the IPv4 port too.
  if (std::optional<std::vector<char>> v6 = tabla_de_escuchas(AF_INET6)) {
    const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    static const UCHAR cero[16] = {};
    for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& f = t6->table[i];
      if (static_cast<u_short>(f.dwLocalPort) != p || f.dwState != MIB_TCP_STATE_LISTEN) continue;
      if (std::memcmp(f.ucLocalAddr, cero, sizeof cero) == 0) return true;
    }
  }
  return false;
}

void cierra_socket(std::intptr_t s) {
  if (s >= 0) closesocket(static_cast<SOCKET>(s));
}

bool acepta_y_cierra(std::intptr_t s, double segundos) {
  if (s < 0) return false;
  const SOCKET l = static_cast<SOCKET>(s);
  fd_set lectura;
  FD_ZERO(&lectura);
  FD_SET(l, &lectura);
  DWORD ms = ms_hasta(plazo_desde_ahora(segundos));
  timeval t{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
  if (select(0, &lectura, nullptr, nullptr, &t) <= 0) return false;
  SOCKET c = accept(l, nullptr, nullptr);
  if (c == INVALID_SOCKET) return false;
  // Reset rather than close in order: an orderly close by this side would leave
  // the port itself in TIME_WAIT after this listener is gone.
  linger sin_espera{1, 0};
  setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&sin_espera), sizeof sin_espera);
  closesocket(c);
  return true;
}

namespace {

// Waits until `s` can be read (or written) or `fin` passes; false on time-out or failure.
bool espera_socket(SOCKET s, bool escribir, Monotono::time_point fin) {
  for (;;) {
    fd_set listo, fallo;
    FD_ZERO(&listo);
    FD_ZERO(&fallo);
    FD_SET(s, &listo);
    FD_SET(s, &fallo);
    DWORD ms = ms_hasta(fin);
    timeval t{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
    const int r = escribir ? select(0, nullptr, &listo, &fallo, &t) : select(0, &listo, nullptr, &fallo, &t);
    if (r > 0) return true;
    if (r < 0 || Monotono::now() >= fin) return false;
  }
}

// One non-blocking connection attempt to `dir`, waited on for up to `segundos`.
Sondeo intenta_conexion(int familia, int tipo, int protocolo, const sockaddr* dir, int largo, double segundos) {
  SOCKET s = socket_propio(familia, tipo, protocolo);
  if (s == INVALID_SOCKET) return Sondeo::no_contesta;
  std::unique_ptr<void, void (*)(void*)> cierre(reinterpret_cast<void*>(s),
                                               [](void* p) { closesocket(reinterpret_cast<SOCKET>(p)); });
  u_long sin_bloqueo = 1;
  if (ioctlsocket(s, FIONBIO, &sin_bloqueo) != 0) return Sondeo::no_contesta;
  if (connect(s, dir, largo) == 0) return Sondeo::acepta;
  if (WSAGetLastError() == WSAECONNREFUSED) return Sondeo::rechaza;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return Sondeo::no_contesta;
  // Windows reports a refused connection in the failure set, not as writable:
  // the wait ends on either, and the socket's error tells them apart.
  if (!espera_socket(s, true, plazo_desde_ahora(segundos))) return Sondeo::no_contesta;
  int e = 0;
  int n = sizeof e;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &n) != 0) return Sondeo::no_contesta;
  // A reset after the handshake: a listener took the connection and let it go.
  if (e == 0 || e == WSAECONNRESET) return Sondeo::acepta;
  return e == WSAECONNREFUSED ? Sondeo::rechaza : Sondeo::no_contesta;
}

}  // namespace

Sondeo sondea_local(int puerto, double segundos) {
  if (puerto < 0 || puerto > 65535) return Sondeo::rechaza;
  if (!winsock_listo()) return Sondeo::no_contesta;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return intenta_conexion(AF_INET, SOCK_STREAM, IPPROTO_TCP, reinterpret_cast<const sockaddr*>(&a), sizeof a,
                          segundos);
}


std::intptr_t conecta_local(int puerto, double segundos) {
  if (puerto < 0 || puerto > 65535 || !winsock_listo()) return -1;
  SOCKET s = socket_propio(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  u_long sin_bloqueo = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool hecha = ioctlsocket(s, FIONBIO, &sin_bloqueo) == 0;
  if (hecha && connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    hecha = WSAGetLastError() == WSAEWOULDBLOCK && espera_socket(s, true, plazo_desde_ahora(segundos));
    int e = 0;
    int n = sizeof e;
    hecha = hecha && getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &n) == 0 && e == 0;
  }
  if (!hecha) {
    closesocket(s);
    return -1;
  }
  return static_cast<std::intptr_t>(s);
}

std::intptr_t acepta_local(std::intptr_t s, double segundos) {
  if (s < 0) return -1;
  const SOCKET l = static_cast<SOCKET>(s);
  if (!espera_socket(l, false, plazo_desde_ahora(segundos))) return -1;
  SOCKET c = accept(l, nullptr, nullptr);
  if (c == INVALID_SOCKET) return -1;
  // Every wait on it is a select with its own deadline.
  u_long sin_bloqueo = 1;
  if (ioctlsocket(c, FIONBIO, &sin_bloqueo) != 0) {
    closesocket(c);
    return -1;
  }
  return static_cast<std::intptr_t>(c);
}

bool envia_local(std::intptr_t c, std::string_view datos, double segundos) {
  if (c < 0) return false;
  const SOCKET s = static_cast<SOCKET>(c);
  auto fin = plazo_desde_ahora(segundos);
  while (!datos.empty()) {
    const int n = send(s, datos.data(), static_cast<int>(std::min<std::size_t>(datos.size(), 65536)), 0);
    if (n > 0) {
      datos.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (!espera_socket(s, true, fin)) return false;
  }
  return true;
}

std::string recibe_linea(std::intptr_t c, std::size_t maximo, double segundos) {
  std::string r;
  if (c < 0) return r;
  const SOCKET s = static_cast<SOCKET>(c);
  auto fin = plazo_desde_ahora(segundos);
  char buf[256];
  while (r.size() < maximo && r.find('\n') == std::string::npos) {
    const int n = recv(s, buf, static_cast<int>(std::min(sizeof buf, maximo - r.size())), 0);
    if (n > 0) {
      r.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;                                                 // closed
    if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) break;  // reset
    if (!espera_socket(s, false, fin)) break;
  }
  return r;
}

void corta_conexion(std::intptr_t c) {
  if (c < 0) return;
  const SOCKET s = static_cast<SOCKET>(c);
  linger sin_espera{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&sin_espera), sizeof sin_espera);
  closesocket(s);
}

std::optional<std::uint32_t> proceso_que_escucha(int puerto) {
  if (puerto < 0 || puerto > 65535) return std::nullopt;
  std::optional<std::vector<char>> v4 = tabla_de_escuchas(AF_INET);
  if (!v4) return std::nullopt;
  const u_short p = htons(static_cast<u_short>(puerto));
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& f = t4->table[i];
    if (static_cast<u_short>(f.dwLocalPort) != p || f.dwState != MIB_TCP_STATE_LISTEN) continue;
    if (f.dwLocalAddr == htonl(INADDR_LOOPBACK) || f.dwLocalAddr == htonl(INADDR_ANY)) return f.dwOwningPid;
  }
  return std::nullopt;
}

bool cede_primer_plano(std::uint32_t pid) { return AllowSetForegroundWindow(pid) != FALSE; }

bool conecta_tcp(const std::string& host, int puerto, double segundos) {
  if (puerto < 0 || puerto > 65535 || !winsock_listo()) return false;
  ADDRINFOW pista{};
  pista.ai_family = AF_UNSPEC;
  pista.ai_socktype = SOCK_STREAM;
  pista.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* lista = nullptr;
  if (GetAddrInfoW(ancho_de_utf8(host).c_str(), std::to_wstring(puerto).c_str(), &pista, &lista) != 0) return false;
  std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> guarda(lista, &FreeAddrInfoW);
  for (const ADDRINFOW* ai = lista; ai != nullptr; ai = ai->ai_next) {
    if (intenta_conexion(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                         static_cast<int>(ai->ai_addrlen), segundos) == Sondeo::acepta) {
      return true;
    }
  }
  return false;
}

// --- Disk ---

std::optional<std::int64_t> espacio_libre(const fs::path& p) {
  std::error_code ec;
  fs::path q = fs::absolute(p, ec);
  if (ec) q = p;
  // The install folder may not exist yet: its nearest existing parent tells the volume.
  while (!fs::is_directory(q, ec)) {
    if (!q.has_relative_path()) return std::nullopt;
    q = q.parent_path();
  }
  ULARGE_INTEGER propio, total, libre;
  if (!GetDiskFreeSpaceExW(q.c_str(), &propio, &total, &libre)) return std::nullopt;
  // What this user may write (a quota can leave less than the volume's free space).
  return static_cast<std::int64_t>(std::min<ULONGLONG>(propio.QuadPart, INT64_MAX));
}

std::optional<bool> disco_giratorio(const fs::path& p) {
  // The volume by its GUID name, which also names volumes mounted on a folder.
  std::error_code ec;
  const fs::path absoluta = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  wchar_t punto[MAX_PATH + 1] = {};
  wchar_t volumen[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(absoluta.c_str(), punto, MAX_PATH) ||
      !GetVolumeNameForVolumeMountPointW(punto, volumen, MAX_PATH)) {
    return std::nullopt;
  }
  std::wstring dispositivo = volumen;
  if (!dispositivo.empty() && dispositivo.back() == L'\\') dispositivo.pop_back();
  // No access rights asked: the property query needs none, and no elevation.
  HANDLE h = CreateFileW(dispositivo.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  STORAGE_PROPERTY_QUERY pregunta{};
  pregunta.PropertyId = StorageDeviceSeekPenaltyProperty;
  pregunta.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR respuesta{};
  DWORD n = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &pregunta, sizeof pregunta, &respuesta,
                                  sizeof respuesta, &n, nullptr);
  CloseHandle(h);
  if (!ok || n < sizeof respuesta) return std::nullopt;
  return respuesta.IncursSeekPenalty != FALSE;
}

// --- Processes ---

ResultadoProceso ejecuta(const std::string& programa, const std::vector<std::string>& argumentos,
                         const std::map<std::string, std::string>& entorno_extra, double segundos) {
  const std::string nombre = "'" + programa + "'";
  std::vector<std::wstring> args;
  for (const std::string& a : argumentos) args.push_back(ancho_de_utf8(a));
  std::wstring linea = linea_de_ordenes(ancho_de_utf8(programa), args);

  std::vector<std::wstring> entorno = entorno_ancho();
  for (const auto& [k, v] : entorno_extra) {
    std::wstring n = ancho_de_utf8(k);
    std::erase_if(entorno, [&](const std::wstring& e) { return mismo_nombre(nombre_de(e), n); });
    entorno.push_back(n + L"=" + ancho_de_utf8(v));
  }
  std::wstring bloque = bloque_entorno(std::move(entorno));

  ResultadoProceso res;
  Lector salida(res.salida, programa), error(res.error, programa);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Asa nulo(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!nulo) falla("no se pudo ejecutar " + nombre);
  ListaAtributos atributos({nulo.h(), salida.escritura(), error.escritura()});
  if (!atributos.lista()) falla("no se pudo ejecutar " + nombre);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulo.h();
  si.StartupInfo.hStdOutput = salida.escritura();
  si.StartupInfo.hStdError = error.escritura();
  si.lpAttributeList = atributos.lista();
  Arbol arbol;
  PROCESS_INFORMATION pi{};
  // No application name: the system looks for the program (adding .exe) the way a
  // command line would, along the search path.
  if (!CreateProcessW(nullptr, linea.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                      bloque.data(), nullptr, &si.StartupInfo, &pi)) {
    falla("no se pudo ejecutar " + nombre, GetLastError(), programa);
  }
  arbol.adopta(pi);
  salida.suelta_escritura();
  error.suelta_escritura();
  nulo.pon(nullptr);

  auto fin = plazo_desde_ahora(segundos);
  salida.lee();
  error.lee();
  for (;;) {
    HANDLE esperas[3] = {arbol.proceso()};
    DWORD n = 1;
    if (salida.pendiente()) esperas[n++] = salida.evento();
    if (error.pendiente()) esperas[n++] = error.evento();
    DWORD r = WaitForMultipleObjects(n, esperas, FALSE, ms_hasta(fin));
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_FAILED) falla("no se pudo leer la salida de " + nombre);
    if (r == WAIT_TIMEOUT) {
      if (Monotono::now() < fin) continue;
      arbol.termina();
      throw Error("tiempo agotado ejecutando " + nombre + " (" + texto_segundos(segundos) + " s); se detuvo");
    }
    for (Lector* l : {&salida, &error}) {
      if (l->recoge(false)) l->lee();
    }
  }
  // The child has ended: what it wrote is in the pipes, and descendants that still
  // hold them are not waited for.
  salida.vacia();
  error.vacia();
  DWORD codigo = 0;
  res.codigo = GetExitCodeProcess(arbol.proceso(), &codigo) ? static_cast<int>(codigo) : -1;
  return res;
}

namespace {

// A started program we keep a hold on; going out of scope leaves it running.
class ProcesoVigilado : public Proceso {
 public:
  explicit ProcesoVigilado(HANDLE h) : h_(h) {}
  std::optional<int> termino() override {
    if (codigo_) return codigo_;
    DWORD c = 0;
    if (WaitForSingleObject(h_.h(), 0) == WAIT_OBJECT_0 && GetExitCodeProcess(h_.h(), &c)) codigo_ = static_cast<int>(c);
    return codigo_;
  }
  void mata() override {
    if (termino()) return;
    TerminateProcess(h_.h(), 1);
    WaitForSingleObject(h_.h(), 10000);
    termino();
  }

 private:
  Asa h_;
  std::optional<int> codigo_;
};

// The started process's handle, or nullptr when the caller does not want it.
HANDLE inicia(const fs::path& programa, const std::vector<std::string>& argumentos, const fs::path& carpeta,
              bool quedarse) {
  // Resolved here: after the change of folder a relative path would mean another file.
  std::error_code ec;
  fs::path absoluto = fs::absolute(programa, ec);
  if (ec) absoluto = programa;
  std::vector<std::wstring> args;
  for (const std::string& a : argumentos) args.push_back(ancho_de_utf8(a));
  std::wstring linea = linea_de_ordenes(absoluto.native(), args);
  const std::string nombre = "'" + utf8_de_ancho(programa.native()) + "'";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // What is started here must outlive us (the relaunch after a self-update, the
  // game): out of any job this process sits in, where the job allows it; a job
  // that does not refuses the flag, and then the child stays in it.
  const DWORD banderas = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  const wchar_t* dir = carpeta.empty() ? nullptr : carpeta.c_str();
  bool iniciado = CreateProcessW(absoluto.c_str(), linea.data(), nullptr, nullptr, FALSE,
                                 banderas | CREATE_BREAKAWAY_FROM_JOB, nullptr, dir, &si, &pi);
  if (!iniciado && GetLastError() == ERROR_ACCESS_DENIED)
    iniciado = CreateProcessW(absoluto.c_str(), linea.data(), nullptr, nullptr, FALSE, banderas, nullptr, dir, &si, &pi);
  if (!iniciado) {
    DWORD e = GetLastError();
    if (!carpeta.empty() && !fs::is_directory(carpeta, ec)) {
      falla("no se pudo entrar en la carpeta '" + utf8_de_ancho(carpeta.native()) + "' para iniciar " + nombre, e);
    }
    falla("no se pudo iniciar " + nombre, e, utf8_de_ancho(absoluto.native()));
  }
  CloseHandle(pi.hThread);
  if (quedarse) return pi.hProcess;
  CloseHandle(pi.hProcess);
  return nullptr;
}

}  // namespace

void lanza_separado(const fs::path& programa, const std::vector<std::string>& argumentos, const fs::path& carpeta) {
  inicia(programa, argumentos, carpeta, false);
}

std::unique_ptr<Proceso> lanza_vigilado(const fs::path& programa, const std::vector<std::string>& argumentos,
                                        const fs::path& carpeta) {
  return std::make_unique<ProcesoVigilado>(inicia(programa, argumentos, carpeta, true));
}

// ExitProcess would run DLL detach routines and wait for the loader lock, which a
// blocked thread may hold.
[[noreturn]] void termina_ya(int codigo) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(codigo));
  ExitProcess(static_cast<UINT>(codigo));
}

// The executable's manifest already declares the process system DPI aware, which
// is what takes effect; this covers a copy whose manifest was stripped. Windows 8.1
// and later have shcore's call (loaded from System32 only: a shcore.dll beside the
// program must never be loaded); Vista and 7 have user32's.
void declara_dpi() {
  if (auto* shcore = static_cast<HMODULE>(carga_de_sistema(L"shcore.dll"))) {
    using Declara = HRESULT(WINAPI*)(int);
    if (FARPROC f = GetProcAddress(shcore, "SetProcessDpiAwareness")) {
      reinterpret_cast<Declara>(reinterpret_cast<void (*)()>(f))(1);  // PROCESS_SYSTEM_DPI_AWARE
      return;
    }
  }
  SetProcessDPIAware();
}

bool mantiene_despierto(bool si) {
  // ES_CONTINUOUS keeps the state until the next such call of this thread.
  const EXECUTION_STATE e = si ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS;
  return SetThreadExecutionState(e) != 0;
}

}  // namespace tvh
