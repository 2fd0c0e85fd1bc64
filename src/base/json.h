// Strict reading of the program's JSON records, and a compact JSON writer.
//
// A record is read in one pass of nlohmann-json's SAX parser over the bytes. The parser's events
// drive a tree of Sinks, each of which checks one value and stores it straight into the record;
// no document tree is built. A record's reader is a few Sinks wired together (an ObjectSink per
// JSON object, with one Field per key), so every record follows the same rules:
//   - the text is exactly one JSON value, with nothing but whitespace after it;
//   - a key of the record given twice in one object makes the document invalid;
//   - a key the record does not have is skipped whatever its value (however deeply nested, and
//     given any number of times);
//   - a required key that is absent makes the document invalid;
//   - integers are range-checked: negative, fractional or exponent forms and values out of range
//     are invalid;
//   - strings must be well-formed UTF-8 (the parser's own rule).
// The failure reason is a short text such as "duplicate field `stamp`".
//
// Sinks are plain objects owned by the record's reader function and live for one read; they are
// not thread-safe, but separate reads share nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tess::json {

// Why a document was rejected. The first reason recorded wins.
class Failure {
 public:
  // Records `reason` unless one is already there. Always returns false, so that a Sink can write
  // `return f.fail("...")`.
  bool fail(std::string reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Receives the events of one JSON value and stores what it reads.
//
// Scalar events deliver a whole value. begin_object / begin_array answer the Sink that receives
// the container's members or elements (usually `this`; a different Sink lets a wrapper hand the
// container on), or nullptr to reject. member() is asked for each key of an object and answers the
// Sink for that member's value, skip() to ignore the value, or nullptr to reject; element() is
// asked before each element of an array in the same way. end_object / end_array may still reject
// (a required key missing, a wrong element count). Every event that rejects records a reason in
// the Failure. By default every event rejects with "invalid type: ..., expected <expected()>".
class Sink {
 public:
  virtual ~Sink() = default;

  virtual bool null(Failure& f);
  virtual bool boolean(Failure& f, bool value);
  // A number written with a minus sign and no fraction or exponent.
  virtual bool negative(Failure& f, std::int64_t value);
  // A number without sign, fraction or exponent that fits in 64 bits.
  virtual bool unsigned_integer(Failure& f, std::uint64_t value);
  // Any other number (a fraction, an exponent, or an integer beyond 64 bits).
  virtual bool floating(Failure& f, double value);
  virtual bool string(Failure& f, const std::string& value);

  virtual Sink* begin_object(Failure& f);
  virtual Sink* member(Failure& f, const std::string& key);
  virtual bool end_object(Failure& f);

  virtual Sink* begin_array(Failure& f);
  virtual Sink* element(Failure& f);
  virtual bool end_array(Failure& f);

  // What this Sink accepts, for failure reasons: "a string", "u64", "struct Files".
  virtual std::string_view expected() const = 0;

  // The marker that member() and element() answer for a value to be skipped.
  static Sink* skip();

 protected:
  bool invalid_type(Failure& f, std::string_view got) const;
};

// Reads `text` as one JSON value into `root`. On failure returns false and, when `reason` is
// given, puts the reason there; what the Sinks stored before the failure is left in place and is
// for the caller to discard.
bool read(std::string_view text, Sink& root, std::string* reason = nullptr);

// A Sink that stores into a T chosen with bind() before its value is read.
template <class T>
class TargetSink : public Sink {
 public:
  void bind(T* out) { out_ = out; }

 protected:
  T* out_ = nullptr;
};

// A JSON string.
class StringSink final : public TargetSink<std::string> {
 public:
  bool string(Failure& f, const std::string& value) override;
  std::string_view expected() const override { return "a string"; }
};

// A JSON integer from 0 to the largest value of T (std::uint32_t or std::uint64_t).
template <class T>
class UnsignedSink final : public TargetSink<T> {
  static_assert(std::is_unsigned_v<T> && sizeof(T) >= 4);

 public:
  bool unsigned_integer(Failure& f, std::uint64_t value) override;
  bool negative(Failure& f, std::int64_t value) override;
  std::string_view expected() const override { return sizeof(T) == 4 ? "u32" : "u64"; }
};
extern template class UnsignedSink<std::uint32_t>;
extern template class UnsignedSink<std::uint64_t>;

// A JSON array of strings, appended to a vector in order.
class StringListSink final : public TargetSink<std::vector<std::string>> {
 public:
  Sink* begin_array(Failure& f) override;
  Sink* element(Failure& f) override;
  bool end_array(Failure&) override { return true; }
  std::string_view expected() const override { return "a sequence of strings"; }

 private:
  StringSink item_;
};

// A JSON object read into a map, each member's value by Value (a TargetSink of the map's values).
// A name given twice keeps the later value. What it expects is the derived sink's to say.
template <class Map, class Value>
class MapSink : public TargetSink<Map> {
 public:
  Sink* begin_object(Failure&) override { return this; }
  Sink* member(Failure&, const std::string& key) override {
    value_.bind(&(*this->out_)[key]);
    return &value_;
  }
  bool end_object(Failure&) override { return true; }

 private:
  Value value_;
};

// A JSON object whose member values are strings.
class StringMapSink final : public MapSink<std::map<std::string, std::string>, StringSink> {
 public:
  std::string_view expected() const override { return "a map of strings"; }
};

// null as "none"; any other value is read into a fresh T by Inner (a TargetSink<T>).
template <class T, class Inner>
class NullableSink final : public TargetSink<std::optional<T>> {
 public:
  bool null(Failure&) override {
    this->out_->reset();
    return true;
  }
  bool boolean(Failure& f, bool v) override { return bound().boolean(f, v); }
  bool negative(Failure& f, std::int64_t v) override { return bound().negative(f, v); }
  bool unsigned_integer(Failure& f, std::uint64_t v) override {
    return bound().unsigned_integer(f, v);
  }
  bool floating(Failure& f, double v) override { return bound().floating(f, v); }
  bool string(Failure& f, const std::string& v) override { return bound().string(f, v); }
  Sink* begin_object(Failure& f) override { return bound().begin_object(f); }
  Sink* begin_array(Failure& f) override { return bound().begin_array(f); }
  std::string_view expected() const override { return inner_.expected(); }

 private:
  Inner& bound() {
    inner_.bind(&this->out_->emplace());
    return inner_;
  }
  Inner inner_;
};

// A JSON object read as a record: each Field names a key and the Sink that reads its value.
// Keys not among the fields are skipped.
class ObjectSink final : public Sink {
 public:
  struct Field {
    std::string_view key;
    Sink* sink;
    bool required;
  };
  // REQUIRES: at most 64 fields; `fields` outlives this object.
  ObjectSink(std::string_view record_name, std::span<const Field> fields);

  Sink* begin_object(Failure& f) override;
  Sink* member(Failure& f, const std::string& key) override;
  bool end_object(Failure& f) override;
  std::string_view expected() const override { return expected_; }

 private:
  std::span<const Field> fields_;
  std::uint64_t seen_ = 0;
  std::string expected_;
};

// Any JSON value, written again compactly as a string: no whitespace; the members of every object
// in the byte-wise order of their names, a name given twice keeping its later value; numbers and
// strings as nlohmann-json writes them (a string escaped as append_string() does). For documents
// that are read only to be passed on, or passed on with a few members changed (CompactMapSink).
class CompactSink final : public TargetSink<std::string> {
 public:
  bool null(Failure& f) override;
  bool boolean(Failure& f, bool value) override;
  bool negative(Failure& f, std::int64_t value) override;
  bool unsigned_integer(Failure& f, std::uint64_t value) override;
  bool floating(Failure& f, double value) override;
  bool string(Failure& f, const std::string& value) override;
  Sink* begin_object(Failure& f) override;
  Sink* member(Failure& f, const std::string& key) override;
  bool end_object(Failure& f) override;
  Sink* begin_array(Failure& f) override;
  Sink* element(Failure& f) override;
  bool end_array(Failure& f) override;
  std::string_view expected() const override { return "any value"; }

 private:
  // An object or array whose members are being read.
  struct Open {
    bool object = false;
    std::map<std::string, std::string> members;  // an object's, each value written compactly
    std::string key;                             // the member being read
    std::string elements;                        // an array's, written compactly, comma-separated
  };
  bool deliver(std::string text);
  std::vector<Open> open_;
};

// A JSON object whose members are kept by name, each value written compactly (CompactSink).
class CompactMapSink final : public MapSink<std::map<std::string, std::string>, CompactSink> {
 public:
  std::string_view expected() const override { return "a map"; }
};

// --- Writing -------------------------------------------------------------------------------------

// Appends `text` as a JSON string: quoted, with '"', '\\' and the control characters escaped
// (\b \f \n \r \t, others as \u00XX) and everything else as it is. Returns false, with `out` in an
// unspecified state, when `text` is not well-formed UTF-8 (it could not be read back).
bool append_string(std::string& out, std::string_view text);

// Appends `items` as a JSON array of strings. Returns false when one is not well-formed UTF-8.
bool append_string_array(std::string& out, const std::vector<std::string>& items);

// Appends the decimal digits of `value`.
void append_unsigned(std::string& out, std::uint64_t value);

// Appends `members` as a JSON object, in their order, each value being written JSON already
// (CompactMapSink). Returns false when a name is not well-formed UTF-8.
bool append_object(std::string& out, const std::map<std::string, std::string>& members);

}  // namespace tess::json
