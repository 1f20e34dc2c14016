// Type-safe message formatting with printf-style verbs.
//
// Sprintf(format, args...) understands:
//   %s   text (a Status prints its message; numbers print in decimal)
//   %d   decimal integer; width, "-" and "0" flags apply ("%02d", "%5d")
//   %v   a value in its plain form (records: their ToString())
//   %#v  a record with each field named (records: their GoString())
//   %t   true / false
//   %q   text in double quotes with special characters escaped
//   %f   decimal fraction, precision 6 unless given ("%.2f")
//   %x   lower-case hexadecimal of an integer or of the bytes of a text
//   %%   a percent sign
// A verb without an argument prints "%!v(MISSING)"; arguments left over are
// appended as "%!(EXTRA value, ...)", so a mistake shows in the output instead
// of crashing.
//
// A user type takes part by having `std::string ToString() const`, and
// optionally `std::string GoString() const` for %#v. Vectors of printable
// values print as "[a b c]".
//
// Thread-safe: no shared state.
#ifndef TARN_UTILS_FMT_H_
#define TARN_UTILS_FMT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarn {

class FmtArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kString, kCustom };
  using RenderFn = void (*)(const void* obj, bool verbose, std::string& out);

  static FmtArg Int(int64_t v) { FmtArg a(Kind::kInt); a.i_ = v; return a; }
  static FmtArg Uint(uint64_t v) { FmtArg a(Kind::kUint); a.u_ = v; return a; }
  static FmtArg Double(double v) { FmtArg a(Kind::kDouble); a.d_ = v; return a; }
  static FmtArg Bool(bool v) { FmtArg a(Kind::kBool); a.b_ = v; return a; }
  static FmtArg String(std::string_view v) { FmtArg a(Kind::kString); a.s_ = v; return a; }
  static FmtArg Custom(const void* obj, RenderFn fn) {
    FmtArg a(Kind::kCustom);
    a.obj_ = obj;
    a.fn_ = fn;
    return a;
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  void Render(bool verbose, std::string& out) const { fn_(obj_, verbose, out); }

 private:
  explicit FmtArg(Kind k) : kind_(k) {}
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string_view s_;
  const void* obj_ = nullptr;
  RenderFn fn_ = nullptr;
};

namespace fmt_internal {

template <typename T>
concept HasToString = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasGoString = requires(const T& t) {
  { t.GoString() } -> std::convertible_to<std::string>;
};

template <typename T>
FmtArg MakeArg(const T& v);

template <typename T>
void RenderCustom(const void* obj, bool verbose, std::string& out) {
  const T& v = *static_cast<const T*>(obj);
  if constexpr (HasGoString<T>) {
    if (verbose) {
      out += v.GoString();
      return;
    }
  }
  out += v.ToString();
}

void AppendArg(const FmtArg& a, std::string& out);  // plain %v form

template <typename E>
void RenderVector(const void* obj, bool verbose, std::string& out) {
  const auto& vec = *static_cast<const std::vector<E>*>(obj);
  out += '[';
  for (size_t i = 0; i < vec.size(); ++i) {
    if (i) out += verbose ? ", " : " ";
    FmtArg a = MakeArg(vec[i]);
    if (verbose && a.kind() == FmtArg::Kind::kString) {
      out += '"';
      out += a.s();
      out += '"';
    } else if (a.kind() == FmtArg::Kind::kCustom) {
      a.Render(verbose, out);
    } else {
      AppendArg(a, out);
    }
  }
  out += ']';
}

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <typename T>
FmtArg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return FmtArg::Bool(v);
  } else if constexpr (std::is_enum_v<D>) {
    return FmtArg::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return FmtArg::Int(v);
  } else if constexpr (std::is_integral_v<D>) {
    return FmtArg::Uint(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return FmtArg::Double(v);
  } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
    const char* p = v;
    return FmtArg::String(p ? std::string_view(p) : std::string_view("<nil>"));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return FmtArg::String(std::string_view(v));
  } else if constexpr (IsVector<D>::value) {
    return FmtArg::Custom(&v, &RenderVector<typename D::value_type>);
  } else {
    static_assert(HasToString<D>, "Sprintf: argument type has no ToString()");
    return FmtArg::Custom(&v, &RenderCustom<D>);
  }
}

}  // namespace fmt_internal

// Formats with an already-built argument list.
std::string VFormat(std::string_view format, const FmtArg* args, size_t nargs);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VFormat(format, nullptr, 0);
  } else {
    const FmtArg list[] = {fmt_internal::MakeArg(args)...};
    return VFormat(format, list, sizeof...(Args));
  }
}

// Go-style quoting as %q prints it.
std::string Quote(std::string_view s);

}  // namespace tarn

#endif  // TARN_UTILS_FMT_H_
