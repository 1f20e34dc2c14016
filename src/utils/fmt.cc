/*
 * Renders printf-style messages from a list of type-tagged arguments. VFormat scans the format
 * text, collects a directive's flags, width and precision, and hands them with the next argument
 * to FormatOne, which builds the text for that verb and usually passes it to Pad. AppendArg gives
 * the plain form that verbs fall back on when they have no special handling for an argument's
 * kind. Mistakes in the format become marked text in the output, so the caller gets no separate
 * error.
 */
#include "utils/fmt.h"

#include <charconv>
#include <cstdio>

namespace tarn {
namespace {

// In width and precision, -1 means not given, which must stay distinct from 0: "%.0f" asks for no
// decimals, while "%f" gets six.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Width is a minimum counted in bytes, and longer text is not cut. An absent width of -1 always
// takes the early return.
void Pad(const Directive& sp, std::string_view body, std::string& out) {
  const int len = static_cast<int>(body.size());
  if (sp.width <= len) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width - len);
  // The minus flag is tested first, so it overrides the zero flag and pads on the right with
  // spaces.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    // Zeros go between sign and digits: "%05d" of -42 has width 5 and length 3, so two zeros give
    // "-0042".
    out += body[0];
    out.append(fill, '0');
    out += body.substr(1);
  } else {
    out.append(fill, sp.zero ? '0' : ' ');
    out += body;
  }
}

std::string IntText(const FmtArg& a, int base, bool upper, bool plus) {
  // Room for 64 binary digits and a sign, the longest text a 64-bit value can need in any base.
  char buf[72];
  std::to_chars_result r;
  char* p = buf;
  if (a.kind() == FmtArg::Kind::kInt) {
    // to_chars writes a minus itself but no plus, so the plus is placed first and the conversion
    // starts behind it. Hexadecimal is signed too: -255 gives "-ff".
    if (plus && a.i() >= 0) *p++ = '+';
    r = std::to_chars(p, buf + sizeof buf, a.i(), base);
  } else {
    if (plus) *p++ = '+';
    r = std::to_chars(p, buf + sizeof buf, a.u(), base);
  }
  std::string s(buf, r.ptr);
  if (upper)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The overload without a precision gives the fewest digits that read back as the same value, so
// 0.1 prints as "0.1".
std::string DoubleShortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string DoubleFixed(double d, int precision) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed,
                         precision < 0 ? 6 : precision);
  // A result too long for the buffer, such as one asked for with 600 decimals, falls back to the
  // short "%g" form.
  if (r.ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
  }
  return std::string(buf, r.ptr);
}

std::string HexOfBytes(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string KindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kDouble: return "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kCustom: return "value";
  }
  return "value";
}

void FormatOne(const Directive& sp, const FmtArg& a, std::string& out) {
  std::string body;
  switch (sp.verb) {
    case 'd':
      if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint) {
        body = IntText(a, 10, false, sp.plus);
      } else {
        fmt_internal::AppendArg(a, body);
      }
      break;
    case 'x':
    case 'X':
      if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint) {
        body = IntText(a, 16, sp.verb == 'X', sp.plus);
      } else if (a.kind() == FmtArg::Kind::kString) {
        body = HexOfBytes(a.s(), sp.verb == 'X');
      } else {
        fmt_internal::AppendArg(a, body);
      }
      break;
    case 'f':
    case 'F':
      if (a.kind() == FmtArg::Kind::kDouble) {
        body = DoubleFixed(a.d(), sp.precision);
      } else if (a.kind() == FmtArg::Kind::kInt) {
        body = DoubleFixed(static_cast<double>(a.i()), sp.precision);
      } else if (a.kind() == FmtArg::Kind::kUint) {
        body = DoubleFixed(static_cast<double>(a.u()), sp.precision);
      } else {
        fmt_internal::AppendArg(a, body);
      }
      if (sp.plus && !body.empty() && body[0] != '-') body.insert(body.begin(), '+');
      break;
    case 't':
      if (a.kind() == FmtArg::Kind::kBool) {
        body = a.b() ? "true" : "false";
      } else {
        fmt_internal::AppendArg(a, body);
      }
      break;
    case 'q':
      if (a.kind() == FmtArg::Kind::kString) {
        body = Quote(a.s());
      } else if (a.kind() == FmtArg::Kind::kCustom) {
        // A custom value is first rendered in its plain form and then quoted as a whole, so
        // special characters in that rendering are escaped too.
        std::string plain;
        a.Render(false, plain);
        body = Quote(plain);
      } else {
        fmt_internal::AppendArg(a, body);
      }
      break;
    case 's':
      // Precision cuts string arguments by bytes: "%.3s" of "status" gives "sta". Other kinds
      // ignore it here.
      if (a.kind() == FmtArg::Kind::kString && sp.precision >= 0 &&
          static_cast<size_t>(sp.precision) < a.s().size()) {
        body = std::string(a.s().substr(0, static_cast<size_t>(sp.precision)));
      } else {
        fmt_internal::AppendArg(a, body);
      }
      break;
    case 'v':
      if (sp.sharp) {
        if (a.kind() == FmtArg::Kind::kString) {
          body = Quote(a.s());
        } else if (a.kind() == FmtArg::Kind::kCustom) {
          a.Render(true, body);
        } else {
          fmt_internal::AppendArg(a, body);
        }
      } else if (sp.plus && a.kind() == FmtArg::Kind::kInt) {
        body = IntText(a, 10, false, true);
      } else {
        fmt_internal::AppendArg(a, body);
      }
      break;
    default:
      // An unknown verb shows itself with the argument's kind and value, so "%z" with 5 prints
      // "%!z(int=5)". It returns before Pad, so a width has no effect.
      body = "%!";
      body += sp.verb;
      body += '(' + KindName(a) + '=';
      fmt_internal::AppendArg(a, body);
      body += ')';
      out += body;
      return;
  }
  Pad(sp, body, out);
}

}  // namespace

namespace fmt_internal {

// Appends without clearing, which FormatOne and VFormat rely on when out already holds a prefix.
void AppendArg(const FmtArg& a, std::string& out) {
  switch (a.kind()) {
    case FmtArg::Kind::kInt: {
      // A 64-bit integer needs at most 20 characters in decimal, sign included.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, a.i());
      out.append(buf, r.ptr);
      break;
    }
    case FmtArg::Kind::kUint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, a.u());
      out.append(buf, r.ptr);
      break;
    }
    case FmtArg::Kind::kDouble: out += DoubleShortest(a.d()); break;
    case FmtArg::Kind::kBool: out += a.b() ? "true" : "false"; break;
    case FmtArg::Kind::kString: out += a.s(); break;
    case FmtArg::Kind::kCustom: a.Render(false, out); break;
  }
}

}  // namespace fmt_internal

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text readable. Control
        // bytes without a short escape become two hex digits, as 0x1b becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string VFormat(std::string_view format, const FmtArg* args, size_t nargs) {
  std::string out;
  out.reserve(format.size() + 16 * nargs);
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    // Leaving the loop does not consume an argument, so "50%" with the argument 7 gives
    // "50%!(NOVERB)%!(EXTRA int=7)".
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive sp;
    // A leading 0 is taken here as a flag, before the width is read: "%05d" sets zero and then
    // width 5.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = true;
      else if (c == ' ') sp.space = true;
      else break;
    }
    if (i < n && std::isdigit(static_cast<unsigned char>(format[i]))) {
      sp.width = 0;
      while (i < n && std::isdigit(static_cast<unsigned char>(format[i])))
        sp.width = sp.width * 10 + (format[i++] - '0');
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so "%.f" prints no decimals.
      sp.precision = 0;
      while (i < n && std::isdigit(static_cast<unsigned char>(format[i])))
        sp.precision = sp.precision * 10 + (format[i++] - '0');
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    if (argi >= nargs) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(sp, args[argi++], out);
  }
  if (argi < nargs) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < nargs; ++k) {
      if (k > argi) out += ", ";
      out += KindName(args[k]) + '=';
      fmt_internal::AppendArg(args[k], out);
    }
    out += ')';
  }
  return out;
}

}  // namespace tarn
