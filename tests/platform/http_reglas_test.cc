// The decisions every HTTP backend shares: redirects that leave HTTPS, the proxy
// under the user's Windows settings, and the TLS versions a session asked for.
#include <gtest/gtest.h>

#include <vector>

#include "platform/http_reglas.h"

namespace tvh {
namespace {

// What a backend judges: the scheme of the address it will request next, as
// parsed, for every spelling a server can give the Location.
TEST(HttpReglas, SoloLaBajadaDeHttpsAHttpSeRechaza) {
  struct Caso {
    const char* origen;
    const char* location;
    bool sale;
  };
  const Caso casos[] = {
      {"https://tienda.example/manifest.json", "http://tienda.example/manifest.json", true},
      {"HTTPS://tienda.example/a", "Http://otra.example/a", true},
      {"https://tienda.example/a", "HTTP://otra.example/a", true},
      // One slash, three slashes, backslashes: libcurl and browsers read a host there.
      {"https://tienda.example/a", "http:/otra.example:8080/a", true},
      {"https://tienda.example/a", "http:///otra.example/a", true},
      {"https://tienda.example/a", "http:\\\\otra.example\\a", true},
      {"https://tienda.example/a", "http:otra.example/a", true},
      // Blanks around it, tabs and line breaks inside it.
      {"https://tienda.example/a", "  http://otra.example/a", true},
      {"https://tienda.example/a", "\thttp://otra.example/a\t", true},
      {"https://tienda.example/a", "ht\ttp://otra.example/a", true},
      {"https://tienda.example/a", "\x01http://otra.example/a", true},
      // Other schemes are not HTTPS either (the backends refuse them anyway).
      {"https://tienda.example/a", "ftp://otra.example/a", true},
      {"https://tienda.example/a", "https://cdn.example/a", false},
      {"https://tienda.example/a", "https:/cdn.example/a", false},
      {"https://tienda.example/a", "HTTPS://cdn.example/a", false},
      {"http://tienda.example/a", "https://tienda.example/a", false},
      {"http://tienda.example/a", "http://cdn.example/a", false},
      // Relative and scheme-relative references keep the scheme of the page.
      {"https://tienda.example/a", "/files/a", false},
      {"https://tienda.example/a", "//cdn.example/a", false},
      {"https://tienda.example/a", "https:b", false},
  };
  for (const Caso& c : casos) {
    const std::string destino = resuelve_destino(c.origen, c.location);
    EXPECT_EQ(sale_de_https(esquema_de(c.origen), esquema_de(destino)), c.sale)
        << c.origen << " -> " << c.location << " = " << destino;
  }
  EXPECT_EQ(esquema_de("HtTpS://x"), "https");
  EXPECT_EQ(esquema_de("//x/y"), "");
  EXPECT_EQ(esquema_de("/a:b"), "");
  EXPECT_EQ(esquema_de("1http://x"), "");
}

TEST(HttpReglas, DestinoDeUnaRedireccion) {
  const char* base = "https://tienda.example/a/b/manifest.json?v=1";
  struct Caso {
    const char* referencia;
    const char* destino;
  };
  const Caso casos[] = {
      {"http://otra.example/x", "http://otra.example/x"},
      {"//cdn.example/f", "https://cdn.example/f"},
      {"/files/x.bin", "https://tienda.example/files/x.bin"},
      {"otro.json", "https://tienda.example/a/b/otro.json"},
      {"../c/d.bin?k=2#frag", "https://tienda.example/a/c/d.bin?k=2"},
      {"./e", "https://tienda.example/a/b/e"},
      {"../../../x", "https://tienda.example/x"},
      {"?w=2", "https://tienda.example/a/b/manifest.json?w=2"},
      {"", "https://tienda.example/a/b/manifest.json?v=1"},
      {"http:/otra.example:8080/x", "http://otra.example:8080/x"},
      {"HTTP://Otra.example/x", "http://Otra.example/x"},
      {" \thttp://otra.example/x \r\n", "http://otra.example/x"},
      {"ht\ntp://otra.example/x", "http://otra.example/x"},
      {"https:\\\\cdn.example\\f?q=\\", "https://cdn.example/f?q=\\"},
      {"https:otro.json", "https://tienda.example/a/b/otro.json"},
      {"\\\\cdn.example\\f", "https://cdn.example/f"},
  };
  for (const Caso& c : casos) EXPECT_EQ(resuelve_destino(base, c.referencia), c.destino) << c.referencia;
  EXPECT_EQ(resuelve_destino("http://h.example:8080", "x"), "http://h.example:8080/x");
}

TEST(HttpReglas, ProxyDeLaListaPorEsquema) {
  struct Caso {
    const char* lista;
    const char* esquema;
    const char* proxy;
  };
  const Caso casos[] = {
      {"proxy.local:3128", "https", "proxy.local:3128"},
      {"http://proxy.local:3128/", "http", "proxy.local:3128"},
      {"http=p1:80;https=p2:8443;ftp=p3:21", "https", "p2:8443"},
      {"http=p1:80;https=p2:8443", "http", "p1:80"},
      {"HTTPS=p2:8443", "https", "p2:8443"},
      // Only a plain-HTTP proxy named: HTTPS goes direct, as Windows does.
      {"http=p1:80", "https", ""},
      {"socks=s:1080", "http", ""},
      {"http=p1:80; general:8080", "https", "general:8080"},
      {"", "https", ""},
      // A script's answer: several in turn, the first one.
      {"uno:3128;dos:3128", "", "uno:3128"},
  };
  for (const Caso& c : casos) EXPECT_EQ(proxy_de_lista(c.lista, c.esquema), c.proxy) << c.lista << " / " << c.esquema;
}

TEST(HttpReglas, Excepciones) {
  struct Caso {
    const char* lista;
    const char* anfitrion;
    bool exceptuado;
  };
  const Caso casos[] = {
      {"<local>", "intranet", true},
      {"<local>", "tienda.example", false},
      {"*.example.org", "cdn.example.org", true},
      {"*.example.org", "example.org", false},
      {"*.EXAMPLE.org", "cdn.example.ORG", true},
      {"10.*;192.168.*", "10.1.2.3", true},
      {"10.*;192.168.*", "110.1.2.3", false},
      {"tienda.example", "tienda.example", true},
      {"tienda.example", "tienda.example.net", false},
      {"a.example b.example,c.example", "c.example", true},
      {"http://d.example", "d.example", true},
      {"", "tienda.example", false},
  };
  for (const Caso& c : casos) EXPECT_EQ(exceptuado(c.lista, c.anfitrion), c.exceptuado) << c.lista << " / " << c.anfitrion;
}

TEST(HttpReglas, LoQueDecidenLosAjustesDelUsuario) {
  const Proxy directo{};
  const Proxy automatico{ModoProxy::automatico, ""};
  auto nombrado = [](const char* s) { return Proxy{ModoProxy::nombrado, s}; };
  ConfigProxyUsuario manual;
  manual.servidores = "proxy.local:3128";
  manual.excepciones = "<local>;*.interna";
  EXPECT_EQ(proxy_configurado(manual, "https", "tienda.example"), nombrado("proxy.local:3128"));
  EXPECT_EQ(proxy_configurado(manual, "http", "nas.interna"), directo);
  EXPECT_EQ(proxy_configurado(manual, "http", "nas"), directo);
  EXPECT_EQ(proxy_configurado(manual, "http", "127.0.0.1"), directo) << "loopback never goes through a proxy";
  EXPECT_EQ(proxy_configurado(manual, "http", "localhost"), directo);
  EXPECT_EQ(proxy_configurado(manual, "http", "[::1]"), directo);
  EXPECT_EQ(proxy_configurado(ConfigProxyUsuario{}, "https", "tienda.example"), directo);

  ConfigProxyUsuario guion = manual;
  guion.url_pac = "http://wpad.interna/proxy.pac";
  EXPECT_EQ(proxy_configurado(guion, "https", "tienda.example"), automatico);
  // No answer from the script: the named proxy, as Internet Options lists them.
  EXPECT_EQ(proxy_manual(guion, "https", "tienda.example"), nombrado("proxy.local:3128"));
  ConfigProxyUsuario detecta;
  detecta.auto_detecta = true;
  EXPECT_EQ(proxy_configurado(detecta, "http", "tienda.example"), automatico);
  EXPECT_EQ(proxy_manual(detecta, "http", "tienda.example"), directo);
  EXPECT_EQ(proxy_configurado(detecta, "http", "127.0.0.1"), directo);
}

TEST(HttpReglas, VersionesDeTlsPedidas) {
  struct Caso {
    bool acepta_13, acepta_12;
    VersionesTls esperado;
    std::vector<PideTls> pedidas;
  };
  const Caso casos[] = {
      // Windows 11: both.
      {true, true, VersionesTls::tls12_y_13, {PideTls::tls12_y_13}},
      // Windows 7 with the update, 8.1, 10: the unknown 1.3 refused, 1.2 alone taken.
      {false, true, VersionesTls::tls12, {PideTls::tls12_y_13, PideTls::tls12}},
      // Windows 7 without the update: neither.
      {false, false, VersionesTls::sin_tls12, {PideTls::tls12_y_13, PideTls::tls12}},
  };
  for (const Caso& c : casos) {
    std::vector<PideTls> pedidas;
    VersionesTls v = elige_tls([&](PideTls p) {
      pedidas.push_back(p);
      return p == PideTls::tls12_y_13 ? c.acepta_13 : c.acepta_12;
    });
    EXPECT_EQ(v, c.esperado);
    EXPECT_EQ(pedidas, c.pedidas);
  }
  const std::string fallo = "certificado no aceptado (Error en el canal seguro, código 12175)";
  EXPECT_EQ(texto_fallo_tls(VersionesTls::tls12, fallo), fallo);
  EXPECT_EQ(texto_fallo_tls(VersionesTls::tls12_y_13, fallo), fallo);
  EXPECT_EQ(texto_fallo_tls(VersionesTls::sin_tls12, fallo),
            "este Windows no tiene TLS 1.2 para WinHTTP: instala la actualización KB3140245 de Microsoft (" + fallo + ")");
}

}  // namespace
}  // namespace tvh
