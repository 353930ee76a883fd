// What every signature backend shares: base64, PEM armour and the DER of P-256
// keys and ECDSA signatures.
#include "platform/firma.h"

#include <array>
#include <cstdint>

#include "platform/claves_p256.h"
#include "platform/error.h"

namespace tvh {

namespace {

constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse of the alphabet, built at compile time: 'A' gives 0, '/' gives 63, and every other byte
// gives -1. '=' is among those, so de_base64 has to deal with padding before it trusts a value.
constexpr std::array<int, 256> kValores = [] {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  // Stopping at 64 keeps the literal's closing NUL out of the table.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlfabeto[i])] = i;
  return t;
}();

}  // namespace

std::string a_base64(std::string_view datos) {
  std::string r;
  r.reserve((datos.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < datos.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, datos.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Bytes past the end count as zero, so v always holds 24 bits. The single byte "M" (0x4d)
      // gives v = 0x4d0000, whose sextets 19, 16, 0, 0 become "TQ==".
      v = (v << 8) | (k < n ? static_cast<unsigned char>(datos[i + k]) : 0u);
    }
    // n bytes fill n + 1 characters, hence k <= n; the rest of the group is '='.
    for (std::size_t k = 0; k < 4; ++k) r += k <= n ? kAlfabeto[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return r;
}

std::optional<std::string> de_base64(std::string_view texto) {
  // Empty text passes and decodes to an empty string, which is not the same as none.
  if (texto.size() % 4 != 0) return std::nullopt;
  std::string r;
  r.reserve(texto.size() / 4 * 3);
  for (std::size_t i = 0; i < texto.size(); i += 4) {
    const bool ultimo = i + 4 == texto.size();
    std::size_t relleno = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = texto[i + k];
      int x = kValores[static_cast<unsigned char>(c)];
      // '=' counts only in the last two places of the last group. Once one is seen, relleno > 0
      // refuses any other character after it, so "TQ=A" fails.
      if (c == '=' && ultimo && k >= 2) {
        ++relleno;
        x = 0;
      } else if (x < 0 || relleno > 0) {
        return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(x);
    }
    // The bits the padding leaves over must be zero: one text per byte string.
    if ((relleno == 1 && (v & 0xff) != 0) || (relleno == 2 && (v & 0xffff) != 0)) return std::nullopt;
    // "TQ==" has relleno 2 and v = 0x4d0000, so one byte comes out. "TR==" would give 0x4d1000 and
    // has already been refused.
    for (std::size_t k = 0; k < 3 - relleno; ++k) r += static_cast<char>((v >> (16 - 8 * k)) & 0xff);
  }
  return r;
}

namespace p256 {

namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

// Both constants hold the whole element, tag and length included, so they can be compared with raw
// input and concatenated without going through elemento.
constexpr std::string_view kOidEc = "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01"sv;      // id-ecPublicKey
constexpr std::string_view kOidP256 = "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"sv;  // prime256v1
// The order n of the curve's group, big-endian.
constexpr std::string_view kOrden =
    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
    "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51"sv;

// One DER element after another: definite lengths in their shortest form only.
class Lector {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader and every value taken from it.
  explicit Lector(std::string_view datos) : resto_(datos) {}
  // On success `valor` is the content alone, without its header, and the reader moves past the
  // element. On failure neither changes.
  bool toma(unsigned char etiqueta, std::string_view& valor) {
    if (resto_.size() < 2 || static_cast<unsigned char>(resto_[0]) != etiqueta) return false;
    std::size_t n = static_cast<unsigned char>(resto_[1]);
    std::size_t cabecera = 2;
    if (n & 0x80) {
      const std::size_t k = n & 0x7f;
      // k == 0 is the indefinite form. With at most two length bytes, n cannot exceed 65535.
      if (k == 0 || k > 2 || resto_.size() < 2 + k) return false;
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = (n << 8) | static_cast<unsigned char>(resto_[2 + i]);
      // 81 7f is refused because 7f alone would do, and 82 00 ff because 81 ff would.
      if (n < 0x80 || (k == 2 && n < 0x100)) return false;
      cabecera += k;
    }
    // The checks above leave at least `cabecera` bytes, so the subtraction cannot wrap; adding
    // nothing to n keeps the comparison exact.
    if (resto_.size() - cabecera < n) return false;
    valor = resto_.substr(cabecera, n);
    resto_.remove_prefix(cabecera + n);
    return true;
  }
  // The next element is exactly `esperado` (tag, length and value).
  bool toma_igual(std::string_view esperado) {
    if (resto_.substr(0, esperado.size()) != esperado) return false;
    resto_.remove_prefix(esperado.size());
    return true;
  }
  // Looks without consuming, for optional fields: it separates an absent field from a malformed
  // one.
  bool siguiente_es(unsigned char etiqueta) const {
    return !resto_.empty() && static_cast<unsigned char>(resto_[0]) == etiqueta;
  }
  bool vacio() const { return resto_.empty(); }

 private:
  std::string_view resto_;
};

// Writes the shortest length form, the only one Lector accepts: 70 becomes 46, 200 becomes 81 c8,
// 300 becomes 82 01 2c. `valor` must be under 65536 bytes.
std::string elemento(unsigned char etiqueta, std::string_view valor) {
  std::string r(1, static_cast<char>(etiqueta));
  if (valor.size() < 0x80) {
    r += static_cast<char>(valor.size());
  } else if (valor.size() < 0x100) {
    r += '\x81';
    r += static_cast<char>(valor.size());
  } else {
    r += '\x82';
    r += static_cast<char>(valor.size() >> 8);
    r += static_cast<char>(valor.size() & 0xff);
  }
  r += valor;
  return r;
}

// A number in [1, n-1], 32 bytes.
bool en_rango(std::string_view x) {
  // With equal sizes, comparing big-endian bytes as unsigned is comparing the numbers. The size
  // test therefore has to come first.
  return x.size() == 32 && x != std::string(32, '\0') && x < kOrden;
}

// The DER of the PEM block labelled `etiqueta`; none when there is no such block
// or its body is not base64. Lines may end in CR LF.
std::optional<std::string> bloque(std::string_view pem, std::string_view etiqueta) {
  // The label must follow "-----BEGIN " directly, so asking for "PRIVATE KEY" does not match an
  // "EC PRIVATE KEY" block.
  const std::string inicio = "-----BEGIN " + std::string(etiqueta) + "-----";
  const std::string fin = "-----END " + std::string(etiqueta) + "-----";
  std::size_t a = pem.find(inicio);
  if (a == std::string_view::npos) return std::nullopt;
  a += inicio.size();
  const std::size_t b = pem.find(fin, a);
  if (b == std::string_view::npos) return std::nullopt;
  std::string cuerpo;
  for (char c : pem.substr(a, b - a)) {
    // de_base64 takes no whitespace, so line breaks and indentation go first.
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') cuerpo += c;
  }
  return de_base64(cuerpo);
}

std::string armadura(std::string_view der, std::string_view etiqueta) {
  const std::string b64 = a_base64(der);
  std::string r = "-----BEGIN " + std::string(etiqueta) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) r += b64.substr(i, 64) + "\n";
  return r + "-----END " + std::string(etiqueta) + "-----\n";
}

// The BIT STRING value of an uncompressed point: 00 04 X Y.
std::optional<Publica> punto(std::string_view bits) {
  // 66 = one byte for the unused bits (zero), the 04 marker, and 32 bytes each for X and Y.
  if (bits.size() != 66 || bits[0] != '\0' || bits[1] != '\x04') return std::nullopt;
  return Publica{std::string(bits.substr(2, 32)), std::string(bits.substr(34, 32))};
}

// SEC 1 ECPrivateKey; `con_curva`: the [0] parameters must name P-256 (outside
// PKCS #8 nothing else says which curve it is).
std::optional<Privada> ec_private_key(std::string_view der, bool con_curva) {
  Lector l(der);
  std::string_view cuerpo, d;
  if (!l.toma(0x30, cuerpo) || !l.vacio()) return std::nullopt;
  Lector c(cuerpo);
  if (!c.toma_igual("\x02\x01\x01"sv) || !c.toma(0x04, d) || d.empty() || d.size() > 32) return std::nullopt;
  Privada k;
  // A shorter d is padded on the left, which keeps its value: 31 bytes gain one zero. en_rango
  // then sees the 32 bytes it requires.
  k.d = std::string(32 - d.size(), '\0') + std::string(d);
  if (!en_rango(k.d)) return std::nullopt;
  std::string_view parametros, publica, bits;
  // Parameters that are present must name P-256 even when `con_curva` is false; the flag only
  // decides whether they may be missing.
  if (c.siguiente_es(0xa0)) {
    if (!c.toma(0xa0, parametros) || parametros != kOidP256) return std::nullopt;
  } else if (con_curva) {
    return std::nullopt;
  }
  // The public part is optional. Without it k.publica stays empty, and pem_privada refuses such a
  // key.
  if (c.siguiente_es(0xa1)) {
    if (!c.toma(0xa1, publica)) return std::nullopt;
    Lector lp(publica);
    if (!lp.toma(0x03, bits) || !lp.vacio()) return std::nullopt;
    k.publica = punto(bits);
    if (!k.publica) return std::nullopt;
  }
  if (!c.vacio()) return std::nullopt;
  return k;
}

std::string algoritmo() { return elemento(0x30, std::string(kOidEc) + std::string(kOidP256)); }

}  // namespace

Publica lee_publica(std::string_view pem) {
  auto falla = [] { return Error("clave pública no válida: no es una clave P-256 en PEM (PUBLIC KEY)"); };
  std::optional<std::string> der = bloque(pem, "PUBLIC KEY");
  if (!der) throw falla();
  Lector l(*der);
  std::string_view spki, alg, bits;
  if (!l.toma(0x30, spki) || !l.vacio()) throw falla();
  Lector s(spki);
  // The views point into `der`, which lives until the function returns; punto copies the
  // coordinates out.
  if (!s.toma(0x30, alg) || alg != std::string(kOidEc) + std::string(kOidP256) || !s.toma(0x03, bits) || !s.vacio()) {
    throw falla();
  }
  std::optional<Publica> k = punto(bits);
  if (!k) throw falla();
  return *k;
}

Privada lee_privada(std::string_view pem) {
  // Searched in the whole text and before any parsing, so that a key with a passphrase gets its
  // own message rather than the general one.
  if (pem.find("ENCRYPTED") != std::string_view::npos) {
    throw Error("clave privada no válida: está cifrada con contraseña; se necesita sin ella");
  }
  std::optional<Privada> k;
  if (std::optional<std::string> der = bloque(pem, "PRIVATE KEY")) {
    Lector l(*der);
    std::string_view info, alg, interior;
    if (l.toma(0x30, info) && l.vacio()) {
      Lector i(info);
      // Version 0, then the algorithm, then the key, and nothing after it: PKCS #8 attributes are
      // refused. A block that decodes but fails here is not tried as SEC 1.
      if (i.toma_igual("\x02\x01\x00"sv) && i.toma(0x30, alg) && alg == std::string(kOidEc) + std::string(kOidP256) &&
          i.toma(0x04, interior) && i.vacio()) {
        k = ec_private_key(interior, false);
      }
    }
  } else if (std::optional<std::string> sec1 = bloque(pem, "EC PRIVATE KEY")) {
    k = ec_private_key(*sec1, true);
  }
  if (!k) throw Error("clave privada no válida: no es una clave P-256 en PEM (PRIVATE KEY o EC PRIVATE KEY)");
  return *k;
}

std::string pem_publica(const Publica& k) {
  // The explicit length 2 is needed because the first byte is NUL. With 32-byte coordinates the
  // element starts 03 42 00 04.
  const std::string bits = elemento(0x03, std::string("\x00\x04", 2) + k.x + k.y);
  return armadura(elemento(0x30, algoritmo() + bits), "PUBLIC KEY");
}

std::string pem_privada(const Privada& k) {
  if (!k.publica) throw Error("clave privada sin su parte pública");
  const std::string publica = elemento(0xa1, elemento(0x03, std::string("\x00\x04", 2) + k.publica->x + k.publica->y));
  // The curve parameters are left out because the outer algorithm names the curve, which is why
  // lee_privada reads this part with `con_curva` false.
  const std::string ec = elemento(0x30, "\x02\x01\x01"s + elemento(0x04, k.d) + publica);
  // With a 32-byte d the content is 3 + 21 + 111 = 135 bytes, so the outer header takes the long
  // form, 30 81 87.
  return armadura(elemento(0x30, "\x02\x01\x00"s + algoritmo() + elemento(0x04, ec)), "PRIVATE KEY");
}

// Returns r and s as 64 bytes, each padded on the left to 32.
std::optional<std::string> rs_de_der(std::string_view der) {
  Lector l(der);
  std::string_view cuerpo;
  if (!l.toma(0x30, cuerpo) || !l.vacio()) return std::nullopt;
  Lector c(cuerpo);
  std::string rs;
  for (int i = 0; i < 2; ++i) {
    std::string_view x;
    if (!c.toma(0x02, x) || x.empty()) return std::nullopt;
    const auto primero = static_cast<unsigned char>(x[0]);
    if (primero & 0x80) return std::nullopt;  // negative
    // A leading zero is allowed only to keep a number with its top bit set positive: 00 80 passes,
    // 00 7f does not. A lone 00 gets through here and en_rango refuses it.
    if (primero == 0 && x.size() > 1) {
      if (!(static_cast<unsigned char>(x[1]) & 0x80)) return std::nullopt;  // not the shortest form
      x.remove_prefix(1);
    }
    // Measured after the sign byte is gone, since a full-size number may take 33 bytes in DER; it
    // also keeps 32 - x.size() from wrapping.
    if (x.size() > 32) return std::nullopt;
    std::string n = std::string(32 - x.size(), '\0') + std::string(x);
    if (!en_rango(n)) return std::nullopt;
    rs += n;
  }
  if (!c.vacio()) return std::nullopt;
  return rs;
}

// Inverse of rs_de_der. `rs` must be the 64 bytes of r followed by s.
std::string der_de_rs(std::string_view rs) {
  std::string cuerpo;
  for (std::string_view x : {rs.substr(0, 32), rs.substr(32, 32)}) {
    while (x.size() > 1 && x[0] == '\0') x.remove_prefix(1);
    // A top bit set would read as negative, so a zero goes in front: 32 bytes starting with 80
    // become 02 21 00 80 and so on.
    std::string v = (static_cast<unsigned char>(x[0]) & 0x80) ? std::string(1, '\0') : std::string();
    cuerpo += elemento(0x02, v + std::string(x));
  }
  return elemento(0x30, cuerpo);
}

}  // namespace p256

}  // namespace tvh
