#pragma once
// Diagnostic text forms of values.
//
// Every record and enumeration prints by one general rule, so a form can be predicted from the
// type's declaration alone:
//   record        Name { a: 1, b: "x" }        pretty: Name {\n    a: 1,\n    b: "x",\n}
//   tuple/variant Name(1, 2)                   pretty: Name(\n    1,\n    2,\n)
//   unit variant  Name
//   list / set    [1, 2] / {1, 2}              pretty: one element a line, each followed by ","
//   optional      None / Some(v)
//   outcome       Ok(v) / Err(e)
//   text          "quoted, with \" \\ \t \r \n \0 and \u{hex} escapes"
//
// These forms reach the server in the debug information and appear on the console, so they are
// exact, not cosmetic.
//
// A type takes part by either a member `bool debug_fmt(base::Formatter&) const` or a free
// function `bool debug_fmt(base::Formatter&, const T&)` found by argument-dependent lookup.
// Every write returns false when the sink failed; a form stops at the first failure and passes
// it back.
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/traits.h"

namespace base {

class Sink {
 public:
  virtual ~Sink() = default;
  // False when the sink failed; nothing more should be written then.
  [[nodiscard]] virtual bool write(std::string_view s) = 0;
};

// A growing in-memory text; it cannot fail.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(&out) {}
  bool write(std::string_view s) override {
    out_->append(s);
    return true;
  }

 private:
  std::string* out_;
};

// Indents every line written through it by four spaces; nested values of pretty forms are
// written through one of these per level.
class PadSink final : public Sink {
 public:
  explicit PadSink(Sink& inner) : inner_(&inner) {}
  bool write(std::string_view s) override;

 private:
  Sink* inner_;
  bool on_newline_ = true;
};

class Formatter;

template <class T>
[[nodiscard]] bool debug_value(Formatter& f, const T& v);

class Formatter {
 public:
  explicit Formatter(Sink& sink, bool pretty = false) : sink_(&sink), pretty_(pretty) {}

  bool pretty() const { return pretty_; }
  [[nodiscard]] bool write(std::string_view s) { return sink_->write(s); }
  Sink& sink() { return *sink_; }

  class Struct;
  class Tuple;
  class Seq;

  Struct debug_struct(std::string_view name);
  Tuple debug_tuple(std::string_view name);
  Seq debug_list();
  Seq debug_set();
  Seq debug_map();

  // Writes a text in double quotes with the escapes of the general rule.
  [[nodiscard]] bool write_quoted(std::string_view utf8);

 private:
  Sink* sink_;
  bool pretty_;
};

// Named fields: Name { a: 1, b: 2 }.
class Formatter::Struct {
 public:
  Struct(Formatter& f, std::string_view name) : f_(&f), ok_(f.write(name)) {}

  template <class T>
  Struct& field(std::string_view name, const T& value) {
    if (!ok_) return *this;
    if (f_->pretty()) {
      ok_ = f_->write(any_ ? "" : " {\n");
      if (ok_) {
        PadSink pad(f_->sink());
        Formatter inner(pad, true);
        ok_ = inner.write(name) && inner.write(": ") && debug_value(inner, value) &&
              inner.write(",\n");
      }
    } else {
      ok_ = f_->write(any_ ? ", " : " { ") && f_->write(name) && f_->write(": ") &&
            debug_value(*f_, value);
    }
    any_ = true;
    return *this;
  }

  [[nodiscard]] bool finish() {
    if (!ok_ || !any_) return ok_;
    return f_->write(f_->pretty() ? "}" : " }");
  }

 private:
  Formatter* f_;
  bool ok_;
  bool any_ = false;
};

// Unnamed values: Name(1, 2).
class Formatter::Tuple {
 public:
  Tuple(Formatter& f, std::string_view name) : f_(&f), ok_(f.write(name)) {}

  template <class T>
  Tuple& field(const T& value) {
    if (!ok_) return *this;
    if (f_->pretty()) {
      ok_ = f_->write(any_ ? "" : "(\n");
      if (ok_) {
        PadSink pad(f_->sink());
        Formatter inner(pad, true);
        ok_ = debug_value(inner, value) && inner.write(",\n");
      }
    } else {
      ok_ = f_->write(any_ ? ", " : "(") && debug_value(*f_, value);
    }
    any_ = true;
    return *this;
  }

  [[nodiscard]] bool finish() {
    if (!ok_ || !any_) return ok_;
    return f_->write(")");
  }

 private:
  Formatter* f_;
  bool ok_;
  bool any_ = false;
};

// Lists [a, b], sets {a, b} and maps {k: v}.
class Formatter::Seq {
 public:
  Seq(Formatter& f, char open, char close) : f_(&f), close_(close) {
    char o[1] = {open};
    ok_ = f.write(std::string_view(o, 1));
  }

  template <class T>
  Seq& entry(const T& value) {
    return write_entry([&](Formatter& f) { return debug_value(f, value); });
  }
  template <class K, class V>
  Seq& entry(const K& key, const V& value) {
    return write_entry(
        [&](Formatter& f) { return debug_value(f, key) && f.write(": ") && debug_value(f, value); });
  }
  template <class Range>
  Seq& entries(const Range& r) {
    for (const auto& v : r) entry(v);
    return *this;
  }

  [[nodiscard]] bool finish() {
    if (!ok_) return false;
    char c[1] = {close_};
    return f_->write(std::string_view(c, 1));
  }

 private:
  template <class Fn>
  Seq& write_entry(Fn&& fn) {
    if (!ok_) return *this;
    if (f_->pretty()) {
      ok_ = f_->write(any_ ? "" : "\n");
      if (ok_) {
        PadSink pad(f_->sink());
        Formatter inner(pad, true);
        ok_ = fn(inner) && inner.write(",\n");
      }
    } else {
      ok_ = (!any_ || f_->write(", ")) && fn(*f_);
    }
    any_ = true;
    return *this;
  }

  Formatter* f_;
  char close_;
  bool ok_;
  bool any_ = false;
};

inline Formatter::Struct Formatter::debug_struct(std::string_view name) { return {*this, name}; }
inline Formatter::Tuple Formatter::debug_tuple(std::string_view name) { return {*this, name}; }
inline Formatter::Seq Formatter::debug_list() { return {*this, '[', ']'}; }
inline Formatter::Seq Formatter::debug_set() { return {*this, '{', '}'}; }
inline Formatter::Seq Formatter::debug_map() { return {*this, '{', '}'}; }

// Appends the escaped form of a text (without the quotes) to `out`. Invalid UTF-8 bytes are
// written as \x{hh} so that a form never carries raw bytes.
void escape_debug_text(std::string_view utf8, std::string& out);

namespace detail {

using base::traits::is_optional;
using base::traits::is_vector;
using base::traits::is_set;
using base::traits::is_map;
template <class T>
using is_std_array = base::traits::is_array<T>;
using base::traits::is_expected;
template <class T>
struct is_unique_ptr : std::false_type {};
template <class T, class D>
struct is_unique_ptr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept HasMemberDebug = requires(const T& v, Formatter& f) {
  { v.debug_fmt(f) } -> std::convertible_to<bool>;
};
template <class T>
concept HasFreeDebug = requires(const T& v, Formatter& f) {
  { debug_fmt(f, v) } -> std::convertible_to<bool>;
};

bool write_signed(Formatter& f, long long v);
bool write_unsigned(Formatter& f, unsigned long long v);
bool write_float(Formatter& f, double v, bool single);

}  // namespace detail

template <class T>
bool debug_value(Formatter& f, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (detail::HasMemberDebug<D>) {
    return v.debug_fmt(f);
  } else if constexpr (detail::HasFreeDebug<D>) {
    return debug_fmt(f, v);
  } else if constexpr (Record<D>) {
    if constexpr (is_tuple_record<D>()) {
      auto t = f.debug_tuple(D::kName);
      for_each_field(v, [&](std::string_view, const auto& m) {
        t.field(m);
        return true;
      });
      return t.finish();
    } else {
      auto s = f.debug_struct(D::kName);
      for_each_field(v, [&](std::string_view name, const auto& m) {
        s.field(name, m);
        return true;
      });
      return s.finish();
    }
  } else if constexpr (RecordVariant<D>) {
    return std::visit([&](const auto& alt) { return debug_value(f, alt); }, v);
  } else if constexpr (NamedEnum<D>) {
    return f.write(enum_name(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    return f.write(v ? "true" : "false");
  } else if constexpr (std::is_same_v<D, char>) {
    return f.write_quoted(std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return detail::write_signed(f, v);
  } else if constexpr (std::is_integral_v<D>) {
    return detail::write_unsigned(f, v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return detail::write_float(f, static_cast<double>(v), std::is_same_v<D, float>);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return f.write_quoted(std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::monostate>) {
    return f.write("()");
  } else if constexpr (detail::is_optional<D>::value) {
    if (!v) return f.write("None");
    return f.debug_tuple("Some").field(*v).finish();
  } else if constexpr (detail::is_expected<D>::value) {
    if (!v) return f.debug_tuple("Err").field(v.error()).finish();
    if constexpr (std::is_void_v<typename D::value_type>) {
      return f.debug_tuple("Ok").field(std::monostate{}).finish();
    } else {
      return f.debug_tuple("Ok").field(*v).finish();
    }
  } else if constexpr (detail::is_unique_ptr<D>::value || detail::is_shared_ptr<D>::value) {
    return debug_value(f, *v);
  } else if constexpr (detail::is_vector<D>::value || detail::is_std_array<D>::value) {
    return f.debug_list().entries(v).finish();
  } else if constexpr (detail::is_set<D>::value) {
    return f.debug_set().entries(v).finish();
  } else if constexpr (detail::is_map<D>::value) {
    auto m = f.debug_map();
    for (const auto& [k, val] : v) m.entry(k, val);
    return m.finish();
  } else {
    static_assert(sizeof(D) == 0, "type has no diagnostic form: add debug_fmt");
  }
}

// The form of a value as a text; compact unless `pretty`.
template <class T>
std::string debug_string(const T& v, bool pretty = false) {
  std::string out;
  StringSink sink(out);
  Formatter f(sink, pretty);
  (void)debug_value(f, v);
  return out;
}

template <class T>
std::string debug_pretty(const T& v) {
  return debug_string(v, true);
}

}  // namespace base
