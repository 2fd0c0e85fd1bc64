/*
 * Drives a tree of Sinks from JSON text, and writes JSON text back out. read() wraps the root Sink
 * in a Handler, whose SAX callbacks ask the innermost open Sink where the coming value goes and
 * then hand it over; a callback that returns false ends the parse. Sinks that store through out_
 * need bind() before their value arrives, which the container sinks do per member or element.
 * CompactSink turns the same events back into text with the writers at the end, which callers can
 * also use directly.
 */
#include "base/json.h"

#include <cassert>
#include <charconv>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tess::json {
namespace {

// The Sink that skip() stands for. The reader recognises it by address and never calls it.
class SkipSink final : public Sink {
 public:
  std::string_view expected() const override { return "anything"; }
};
// Stateless, so one instance can serve reads on several threads.
SkipSink skip_sink;

// Turns nlohmann's SAX events into Sink calls. Open containers form a stack; a skipped value is
// only counted through, so unknown values of any depth cost no memory.
class Handler {
 public:
  // Starting with the root in next_ lets the top-level value take the same path through target()
  // as a member's value.
  explicit Handler(Sink& root) : next_(&root) { open_.reserve(8); }

  bool null() {
    return scalar([&](Sink* s) { return s->null(failure_); });
  }
  bool boolean(bool v) {
    return scalar([&](Sink* s) { return s->boolean(failure_, v); });
  }
  bool number_integer(std::int64_t v) {
    return scalar([&](Sink* s) { return s->negative(failure_, v); });
  }
  bool number_unsigned(std::uint64_t v) {
    return scalar([&](Sink* s) { return s->unsigned_integer(failure_, v); });
  }
  bool number_float(double v, const std::string&) {
    return scalar([&](Sink* s) { return s->floating(failure_, v); });
  }
  bool string(std::string& v) {
    return scalar([&](Sink* s) { return s->string(failure_, v); });
  }
  bool binary(nlohmann::json::binary_t&) { return failure_.fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    return open([&](Sink* s) { return s->begin_object(failure_); });
  }
  bool key(std::string& k) {
    // Nothing may be put in next_ while skipping: the skipped value would not consume it, and a
    // later value would go to the wrong Sink.
    if (skip_depth_ > 0) return true;
    assert(!open_.empty());
    Sink* s = open_.back()->member(failure_, k);
    if (s == nullptr) return false;
    next_ = s;
    return true;
  }
  bool end_object() {
    // The skipped container was not pushed, so closing it must not pop. With an unknown key x,
    // {"x":[[1]]} takes the depth through 1, 2, 1, 0, and only the outer brace pops.
    if (skip_depth_ > 0) return --skip_depth_, true;
    Sink* s = open_.back();
    open_.pop_back();
    return s->end_object(failure_);
  }

  bool start_array(std::size_t) {
    return open([&](Sink* s) { return s->begin_array(failure_); });
  }
  bool end_array() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    Sink* s = open_.back();
    open_.pop_back();
    return s->end_array(failure_);
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    // In strict mode the parser looks for the end of input after the value, so "1 2" fails here
    // with the 1 already delivered. For empty text the root is still waiting in next_, and
    // nlohmann's own message is kept.
    if (complete()) return failure_.fail("trailing characters after the JSON value");
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.starts_with('[') && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return failure_.fail(std::string(what));
  }

  const Failure& failure() const { return failure_; }

 private:
  // True once the top-level value has been read whole.
  bool complete() const { return next_ == nullptr && open_.empty() && skip_depth_ == 0; }

  // The Sink for the value that starts now: the one a key named, else the open array's next
  // element. nullptr when the value is rejected.
  Sink* target() {
    // Taking the Sink out makes it serve one value. In {"a":[1,2]} the bracket consumes the Sink
    // that the key named, so 1 and 2 find next_ empty and ask the array's Sink through element().
    if (next_ != nullptr) return std::exchange(next_, nullptr);
    if (open_.empty()) return failure_.fail("trailing characters"), nullptr;
    return open_.back()->element(failure_);
  }

  template <class Deliver>
  bool scalar(Deliver deliver) {
    // Tested before target(), because element() can have effects: StringListSink appends a string
    // each time it is asked.
    if (skip_depth_ > 0) return true;
    Sink* s = target();
    if (s == nullptr) return false;
    if (s == &skip_sink) return true;
    return deliver(s);
  }

  template <class Begin>
  bool open(Begin begin) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    Sink* s = target();
    if (s == nullptr) return false;
    // The depth counts the skipped container itself, so its own closing event brings it back to 0.
    if (s == &skip_sink) return skip_depth_ = 1, true;
    Sink* inner = begin(s);
    if (inner == nullptr) return false;
    // The Sink that begin() answered is pushed, not the one it was called on; members, elements
    // and the end event all go to it.
    open_.push_back(inner);
    return true;
  }

  // Set by the constructor and by key(), and empty again once target() has handed it out.
  Sink* next_;
  // Not owned; the Sinks must outlive the parse.
  std::vector<Sink*> open_;
  // Containers open within the value being skipped, or 0 when nothing is skipped.
  std::size_t skip_depth_ = 0;
  Failure failure_;
};

std::string quoted_for_reason(const std::string& value) {
  constexpr std::size_t kShown = 40;
  // A value of exactly 40 bytes is shown whole; one of 41 is shown as its first 40 and "...".
  std::string shown = value.size() > kShown ? value.substr(0, kShown) + "..." : value;
  return fmt::format("string \"{}\"", shown);
}

}  // namespace

bool Failure::fail(std::string reason) {
  if (reason_.empty()) reason_ = std::move(reason);
  return false;
}

// --- Sink defaults: everything is of the wrong type
// -----------------------------------------------

bool Sink::invalid_type(Failure& f, std::string_view got) const {
  // A 7 offered to a StringSink gives "invalid type: integer `7`, expected a string".
  return f.fail(fmt::format("invalid type: {}, expected {}", got, expected()));
}

bool Sink::null(Failure& f) {
  return invalid_type(f, "null");
}
bool Sink::boolean(Failure& f, bool v) {
  return invalid_type(f, fmt::format("boolean `{}`", v));
}
bool Sink::negative(Failure& f, std::int64_t v) {
  return invalid_type(f, fmt::format("integer `{}`", v));
}
bool Sink::unsigned_integer(Failure& f, std::uint64_t v) {
  return invalid_type(f, fmt::format("integer `{}`", v));
}
bool Sink::floating(Failure& f, double v) {
  return invalid_type(f, fmt::format("floating point `{}`", v));
}
bool Sink::string(Failure& f, const std::string& v) {
  return invalid_type(f, quoted_for_reason(v));
}
Sink* Sink::begin_object(Failure& f) {
  return invalid_type(f, "map"), nullptr;
}
Sink* Sink::member(Failure& f, const std::string&) {
  return invalid_type(f, "map"), nullptr;
}
bool Sink::end_object(Failure& f) {
  return invalid_type(f, "map");
}
Sink* Sink::begin_array(Failure& f) {
  return invalid_type(f, "sequence"), nullptr;
}
Sink* Sink::element(Failure& f) {
  return invalid_type(f, "sequence"), nullptr;
}
bool Sink::end_array(Failure& f) {
  return invalid_type(f, "sequence");
}

Sink* Sink::skip() {
  return &skip_sink;
}

bool read(std::string_view text, Sink& root, std::string* reason) {
  Handler handler(root);
  // The text is passed as a pointer range, so it needs no terminating null.
  const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &handler,
                                            nlohmann::json::input_format_t::json, /*strict=*/true);
  // The fallback text covers a Sink that rejects without recording a reason.
  if (!ok && reason != nullptr) {
    *reason = handler.failure().reason().empty() ? "invalid JSON" : handler.failure().reason();
  }
  return ok;
}

// --- Value sinks
// ----------------------------------------------------------------------------------

bool StringSink::string(Failure&, const std::string& value) {
  *out_ = value;
  return true;
}

template <class T>
bool UnsignedSink<T>::unsigned_integer(Failure& f, std::uint64_t value) {
  // For u32, 4294967295 is stored and 4294967296 rejected; for u64 the test cannot be true.
  if (value > std::numeric_limits<T>::max()) {
    return f.fail(fmt::format("invalid value: integer `{}`, expected {}", value, expected()));
  }
  *this->out_ = static_cast<T>(value);
  return true;
}

template <class T>
bool UnsignedSink<T>::negative(Failure& f, std::int64_t value) {
  // "-0" arrives as 0; it is still written with a minus sign.
  const std::string shown = value == 0 ? "-0" : std::to_string(value);
  return f.fail(fmt::format("invalid value: integer `{}`, expected {}", shown, expected()));
}

// The member definitions are in this source file, so another T needs a line here and an extern
// declaration in the header.
template class UnsignedSink<std::uint32_t>;
template class UnsignedSink<std::uint64_t>;

Sink* StringListSink::begin_array(Failure&) {
  return this;
}

Sink* StringListSink::element(Failure&) {
  // Growing the vector may move the earlier strings, which is harmless: item_ is bound afresh for
  // each element and the earlier ones are already filled.
  item_.bind(&out_->emplace_back());
  return &item_;
}

ObjectSink::ObjectSink(std::string_view record_name, std::span<const Field> fields)
    : fields_(fields), expected_(fmt::format("struct {}", record_name)) {
  // seen_ has one bit per field, hence the limit.
  assert(fields.size() <= 64);
}

Sink* ObjectSink::begin_object(Failure&) {
  // Lets one sink read several objects in turn, such as the elements of an array. It must not be
  // reused for an object nested in its own, which would clear the outer object's bits.
  seen_ = 0;
  return this;
}

Sink* ObjectSink::member(Failure& f, const std::string& key) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key != key) continue;
    // The field's index is its bit: the third field has i = 2 and bit 4.
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen_ & bit) != 0) return f.fail(fmt::format("duplicate field `{}`", key)), nullptr;
    seen_ |= bit;
    return fields_[i].sink;
  }
  return skip();
}

bool ObjectSink::end_object(Failure& f) {
  // With several fields missing, the first in field order is reported. An absent optional field's
  // sink is not called, so its target keeps its earlier value.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && (seen_ & (std::uint64_t{1} << i)) == 0) {
      return f.fail(fmt::format("missing field `{}`", fields_[i].key));
    }
  }
  return true;
}

// --- Passing documents on
// ------------------------------------------------------------------------

bool CompactSink::deliver(std::string text) {
  // The finished text goes to the output or to the innermost open container. For {"a":[1,2]}, "1"
  // and "2" collect as "1,2", the closed array delivers "[1,2]" as the value of a, and the closed
  // object delivers the whole to the output.
  if (open_.empty()) {
    *out_ = std::move(text);
  } else if (Open& container = open_.back(); container.object) {
    container.members.insert_or_assign(std::move(container.key), std::move(text));
  } else {
    // Empty elements can mean "first" because no delivered text is empty; even an empty string
    // arrives as two quotes.
    if (!container.elements.empty()) container.elements.push_back(',');
    container.elements += text;
  }
  return true;
}

bool CompactSink::null(Failure&) {
  return deliver("null");
}
bool CompactSink::boolean(Failure&, bool value) {
  return deliver(value ? "true" : "false");
}
bool CompactSink::negative(Failure&, std::int64_t value) {
  // A "-0" in the input arrives as 0 and is written as "0".
  return deliver(std::to_string(value));
}
bool CompactSink::unsigned_integer(Failure&, std::uint64_t value) {
  return deliver(std::to_string(value));
}
bool CompactSink::floating(Failure&, double value) {
  // nlohmann-json's own shortest form that reads back as the same number ("1.5", "1e+100").
  return deliver(nlohmann::json(value).dump());
}
bool CompactSink::string(Failure& f, const std::string& value) {
  std::string text;
  if (!append_string(text, value)) return f.fail("a string is not well-formed UTF-8");
  return deliver(std::move(text));
}

Sink* CompactSink::begin_object(Failure&) {
  open_.emplace_back().object = true;
  return this;
}
Sink* CompactSink::member(Failure&, const std::string& key) {
  open_.back().key = key;
  // One sink handles every level of nesting; open_ tells the levels apart.
  return this;
}
bool CompactSink::end_object(Failure& f) {
  std::string text;
  const bool written = append_object(text, open_.back().members);
  // Popped after the members are written, since they live in the entry, but before deliver(),
  // which must find the parent at the back.
  open_.pop_back();
  if (!written) return f.fail("a name is not well-formed UTF-8");
  return deliver(std::move(text));
}

Sink* CompactSink::begin_array(Failure&) {
  open_.emplace_back();
  return this;
}
Sink* CompactSink::element(Failure&) {
  return this;
}
bool CompactSink::end_array(Failure&) {
  std::string text = "[" + std::move(open_.back().elements) + "]";
  open_.pop_back();
  return deliver(std::move(text));
}

// --- Writing
// --------------------------------------------------------------------------------------

bool append_string(std::string& out, std::string_view text) {
  if (!utf8::is_valid(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs. For a"b, the quote at i = 1 copies "a", sets run to 2 and
    // writes the escape; the append after the loop copies "b".
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // When the last byte was escaped, run equals the size and substr() gives an empty view.
  out.append(text.substr(run));
  out.push_back('"');
  return true;
}

bool append_string_array(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    // On failure the opening bracket and earlier items stay in the output.
    if (!append_string(out, items[i])) return false;
  }
  out.push_back(']');
  return true;
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room; it writes no terminating null.
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

bool append_object(std::string& out, const std::map<std::string, std::string>& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    if (!append_string(out, name)) return false;
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return true;
}

}  // namespace tess::json
