#include "property_list_xml.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "utf8.h"

namespace platform::foundation::plist_xml {

std::string TooDeep() {
  return "the property list is nested more than " + std::to_string(kMaxPropertyListDepth) + " levels deep";
}

std::string TooManyValues() {
  return "the property list holds more than " + std::to_string(kMaxPropertyListValues) + " values";
}

std::string UnsupportedEncoding(std::string_view name) {
  return "the property list's encoding \"" + std::string(name.substr(0, 64)) +
         "\" is not supported (UTF-8, UTF-16, ISO-8859-1 and US-ASCII are)";
}

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// ---- the values of the elements that hold text ----

enum class Kind { kPlist, kArray, kDict, kKey, kString, kInteger, kReal, kTrue, kFalse, kDate, kData };

std::optional<Kind> KindOf(std::string_view name) {
  static const struct {
    std::string_view name;
    Kind kind;
  } kKinds[] = {
      {"plist", Kind::kPlist},   {"array", Kind::kArray}, {"dict", Kind::kDict},     {"key", Kind::kKey},
      {"string", Kind::kString}, {"integer", Kind::kInteger}, {"real", Kind::kReal}, {"true", Kind::kTrue},
      {"false", Kind::kFalse},   {"date", Kind::kDate},   {"data", Kind::kData},
  };
  for (const auto& entry : kKinds)
    if (entry.name == name) return entry.kind;
  return std::nullopt;
}

// An integer: decimal, with an optional "-", or hexadecimal after "0x" or "0X"; XML
// white space around it. It must fit in 64 bits with a sign.
const char* ReadInteger(std::string_view text, int64_t* value) {
  text = Trimmed(text);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (!negative && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign for an unsigned number: a digit must come first.
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text.front()))) return kNotAPropertyList;
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (end != text.data() + text.size() && error != std::errc::result_out_of_range) return kNotAPropertyList;
  if (error == std::errc::result_out_of_range) {
    // Out of range only when it is a number throughout.
    const bool digits = std::all_of(text.begin(), text.end(), [base](char c) {
      return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
    });
    return digits ? kIntegerOutOfRange : kNotAPropertyList;
  }
  if (error != std::errc()) return kNotAPropertyList;
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) return kIntegerOutOfRange;
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return nullptr;
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// A real number: a decimal one with an optional sign and exponent, or "nan", "inf" or
// "infinity" (any case, with an optional sign); XML white space around it.
const char* ReadReal(std::string_view text, double* value) {
  text = Trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (EqualsIgnoringCase(text, "nan")) {
    *value = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return nullptr;
  }
  if (EqualsIgnoringCase(text, "inf") || EqualsIgnoringCase(text, "infinity")) {
    *value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return nullptr;
  }
  if (text.empty() || text.front() == '+' || text.front() == '-' ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }))
    return kNotAPropertyList;
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::general);
  if (end != text.data() + text.size()) return kNotAPropertyList;
  if (error == std::errc::result_out_of_range) return kRealOutOfRange;
  if (error != std::errc()) return kNotAPropertyList;
  *value = negative ? -number : number;
  return nullptr;
}

// A date as the writers write it, "YYYY-MM-DDTHH:MM:SSZ" in UTC.
bool IsDate(std::string_view text) {
  text = Trimmed(text);
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i)
    if (kForm[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kForm[i]) return false;
  auto number = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  const int month = number(5), day = number(8), hour = number(11), minute = number(14), second = number(17);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 59;
}

// Base64 (the standard alphabet, "=" padding to a multiple of four), XML white space
// anywhere in it. The text is compacted in place.
bool ReadBase64(std::string& text, Data* out) {
  text.erase(std::remove_if(text.begin(), text.end(), IsXmlSpace), text.end());
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Data bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t symbols = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int v = k < symbols ? sextet(text[i + k]) : 0;
      if (v < 0) return false;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (symbols > 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (symbols > 3) bytes.push_back(static_cast<uint8_t>(group));
  }
  *out = std::move(bytes);
  return true;
}

// ---- the reader ----

// Builds the values from the parser's events. Every handler does nothing once the list
// is refused: the parser stops at the end of the token it is in.
class Reader {
 public:
  bool Read(std::string_view bytes, PlistValue* out, std::string* why);

 private:
  struct Container {
    Kind kind;
    PlistValue value;  // the array or dictionary; none for "plist"
    PlistArray* array = nullptr;
    PlistDictionary* dict = nullptr;
    std::string key;      // a dictionary's key waiting for its value
    bool hasKey = false;
    bool hasValue = false;  // "plist": its value was read
  };

  void Fail(std::string reason) {
    if (!refusal_.empty()) return;
    refusal_ = std::move(reason);
    XML_StopParser(parser_, XML_FALSE);
  }
  void Start(std::string_view name);
  void End();
  void Text(const char* text, int length);
  void Add(PlistValue value);
  bool Convert(Kind kind, PlistValue* value);

  XML_Parser parser_ = nullptr;
  std::vector<Container> open_;   // the outermost first
  std::optional<Kind> leaf_;      // the element of text being read
  std::string text_;
  std::optional<PlistValue> root_;
  size_t levels_ = 0;             // open arrays and dictionaries
  uint64_t values_ = 0;           // values and keys so far
  std::string refusal_;
  std::string encoding_;          // one the parser does not know
  bool elementSeen_ = false, documentTypeEnded_ = false;
};

void Reader::Start(std::string_view name) {
  if (!refusal_.empty()) return;
  elementSeen_ = true;
  const std::optional<Kind> kind = KindOf(name);
  if (!kind || leaf_) return Fail(kNotAPropertyList);  // unknown, or inside a text element
  if (*kind == Kind::kPlist) {
    if (!open_.empty()) return Fail(kNotAPropertyList);  // the document element only
    open_.push_back(Container{Kind::kPlist});
    return;
  }
  if (open_.empty()) {
    if (*kind == Kind::kKey) return Fail(kNotAPropertyList);
  } else {
    const Container& parent = open_.back();
    const bool placed = *kind == Kind::kKey ? parent.kind == Kind::kDict && !parent.hasKey
                        : parent.kind == Kind::kDict ? parent.hasKey
                        : parent.kind == Kind::kPlist ? !parent.hasValue
                                                      : true;
    if (!placed) return Fail(kNotAPropertyList);
  }
  if (levels_ + 1 > kMaxPropertyListDepth) return Fail(TooDeep());
  if (++values_ > kMaxPropertyListValues) return Fail(TooManyValues());
  if (*kind == Kind::kArray) {
    Container array{Kind::kArray};
    auto items = std::make_shared<PlistArray>();
    array.array = items.get();
    array.value.value = std::move(items);
    open_.push_back(std::move(array));
    ++levels_;
  } else if (*kind == Kind::kDict) {
    Container dict{Kind::kDict};
    auto entries = std::make_shared<PlistDictionary>();
    dict.dict = entries.get();
    dict.value.value = std::move(entries);
    open_.push_back(std::move(dict));
    ++levels_;
  } else {
    leaf_ = kind;
    text_.clear();
  }
}

void Reader::End() {
  if (!refusal_.empty()) return;
  if (leaf_) {
    const Kind kind = *leaf_;
    leaf_.reset();
    if (kind == Kind::kKey) {
      Container& dict = open_.back();
      dict.key = std::move(text_);
      dict.hasKey = true;
      text_.clear();
      return;
    }
    PlistValue value;
    if (Convert(kind, &value)) Add(std::move(value));
    return;
  }
  Container done = std::move(open_.back());
  open_.pop_back();
  if (done.kind == Kind::kPlist) {
    if (!done.hasValue) Fail(kNotAPropertyList);  // an empty "plist"
    return;
  }
  --levels_;
  if (done.hasKey) return Fail(kNotAPropertyList);  // a key without its value
  Add(std::move(done.value));
}

void Reader::Text(const char* text, int length) {
  if (!refusal_.empty()) return;
  if (leaf_) {
    text_.append(text, static_cast<size_t>(length));
    return;
  }
  // Between the elements of a container, only white space.
  if (!std::all_of(text, text + length, IsXmlSpace)) Fail(kNotAPropertyList);
}

void Reader::Add(PlistValue value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return;
  }
  Container& parent = open_.back();
  switch (parent.kind) {
    case Kind::kPlist:
      root_ = std::move(value);
      parent.hasValue = true;
      break;
    case Kind::kArray:
      parent.array->push_back(std::move(value));
      break;
    default:  // a dictionary: a key given again keeps its last value
      // Keys in order (as the writers write them) each go in at the end at once.
      parent.dict->insert_or_assign(parent.dict->end(), std::move(parent.key), std::move(value));
      parent.key.clear();
      parent.hasKey = false;
      break;
  }
}

bool Reader::Convert(Kind kind, PlistValue* value) {
  const char* refusal = nullptr;
  switch (kind) {
    case Kind::kString:
      value->value = std::move(text_);
      text_.clear();
      return true;
    case Kind::kInteger: {
      int64_t number = 0;
      if (!(refusal = ReadInteger(text_, &number))) value->value = number;
      break;
    }
    case Kind::kReal: {
      double number = 0;
      if (!(refusal = ReadReal(text_, &number))) value->value = number;
      break;
    }
    case Kind::kTrue:
    case Kind::kFalse:
      if (Trimmed(text_).empty()) {
        value->value = kind == Kind::kTrue;
      } else {
        refusal = kNotAPropertyList;
      }
      break;
    case Kind::kDate:
      if (!IsDate(text_)) refusal = kNotAPropertyList;  // no value kind for dates: read as none
      break;
    case Kind::kData: {
      Data bytes;
      if (ReadBase64(text_, &bytes)) {
        value->value = std::move(bytes);
      } else {
        refusal = kNotAPropertyList;
      }
      break;
    }
    default:
      refusal = kNotAPropertyList;
      break;
  }
  if (refusal) Fail(refusal);
  return refusal == nullptr;
}

bool Refuse(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return false;
}

bool Reader::Read(std::string_view bytes, PlistValue* out, std::string* why) {
  // XML allows no NUL character; in a list of 8-bit characters (UTF-16 is told by its
  // byte order mark or its first "<") none may stand anywhere.
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool utf16 = bytes.size() >= 2 && ((u[0] == 0xFE && u[1] == 0xFF) || (u[0] == 0xFF && u[1] == 0xFE) ||
                                           (u[0] == '<' && u[1] == 0) || (u[0] == 0 && u[1] == '<'));
  if (!utf16 && std::memchr(bytes.data(), 0, bytes.size())) return Refuse(why, kHoldsNul);

  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                                  XML_ParserFree);
  if (!parser) return Refuse(why, "the property list cannot be read: out of memory");
  parser_ = parser.get();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(
      parser_, [](void* self, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(self)->Start(name); },
      [](void* self, const XML_Char*) { static_cast<Reader*>(self)->End(); });
  XML_SetCharacterDataHandler(parser_, [](void* self, const XML_Char* text, int length) {
    static_cast<Reader*>(self)->Text(text, length);
  });
  // A document type may name an external definition (never read: no handler loads
  // one, and parameter entities are not parsed); declarations of its own are refused
  // before the first of them is read, so no entity is ever declared. An entity the
  // parser passes over (it could be declared in the external definition) is refused.
  XML_SetStartDoctypeDeclHandler(parser_, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                             int internalSubset) {
    if (internalSubset) static_cast<Reader*>(self)->Fail(kInternalSubset);
  });
  XML_SetEndDoctypeDeclHandler(parser_, [](void* self) { static_cast<Reader*>(self)->documentTypeEnded_ = true; });
  XML_SetEntityDeclHandler(parser_, [](void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                       const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->Fail(kInternalSubset);
  });
  XML_SetSkippedEntityHandler(parser_, [](void* self, const XML_Char*, int) {
    static_cast<Reader*>(self)->Fail(kUndefinedEntity);
  });
  XML_SetUnknownEncodingHandler(
      parser_,
      [](void* self, const XML_Char* name, XML_Encoding*) {
        static_cast<Reader*>(self)->encoding_ = name;
        return int(XML_STATUS_ERROR);
      },
      this);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

  // The whole list at once where it can: the parser then never reads a token again
  // that a part ended in the middle of.
  constexpr size_t kPart = size_t(1) << 30;
  XML_Status status = XML_STATUS_OK;
  for (size_t at = 0; status == XML_STATUS_OK;) {
    const size_t part = std::min(kPart, bytes.size() - at);
    const bool last = at + part == bytes.size();
    status = XML_Parse(parser_, bytes.data() + at, static_cast<int>(part), last ? XML_TRUE : XML_FALSE);
    at += part;
    if (last) break;
  }
  if (!refusal_.empty()) return Refuse(why, refusal_);
  if (status != XML_STATUS_OK) {
    const XML_Error error = XML_GetErrorCode(parser_);
    if (error == XML_ERROR_UNKNOWN_ENCODING && !encoding_.empty()) return Refuse(why, UnsupportedEncoding(encoding_));
    if (error == XML_ERROR_UNDEFINED_ENTITY) return Refuse(why, kUndefinedEntity);
    // Within a document type, before the first element.
    const XML_Index at = XML_GetCurrentByteIndex(parser_);
    if (!elementSeen_ && !documentTypeEnded_ && at >= 0 &&
        bytes.substr(0, static_cast<size_t>(at)).find("<!DOCTYPE") != std::string_view::npos)
      return Refuse(why, kBadDocumentType);
    return Refuse(why, kNotAPropertyList);
  }
  if (!root_) return Refuse(why, kNotAPropertyList);
  *out = std::move(*root_);
  return true;
}

// ---- the writer ----

class Writer {
 public:
  explicit Writer(std::string* out) : out_(*out) {}
  bool Value(const PlistValue& value, size_t indent);
  const std::string& Refusal() const { return refusal_; }

 private:
  bool Text(std::string_view text);
  void Indent(size_t indent) { out_.append(indent, '\t'); }
  std::string& out_;
  std::string refusal_;
};

// Text with "&", "<" and ">" as entities and a carriage return as a character
// reference (XML reads a line break of any kind in text as a line feed). Characters XML
// does not allow at all (other control characters, U+FFFE, U+FFFF) are refused.
bool Writer::Text(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    uint32_t code = 0;
    if (!pellix::NextCodePoint(text, &i, &code)) {
      refusal_ = "a string of the property list is not UTF-8 text";
      return false;
    }
    if ((code < 0x20 && code != '\t' && code != '\n' && code != '\r') || code == 0xFFFE || code == 0xFFFF) {
      char number[16];
      std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(code));
      refusal_ = std::string("a string of the property list holds the character ") + number +
                 ", which XML cannot carry";
      return false;
    }
    switch (code) {
      case '&': out_ += "&amp;"; break;
      case '<': out_ += "&lt;"; break;
      case '>': out_ += "&gt;"; break;
      case '\r': out_ += "&#13;"; break;
      default: out_.append(text, start, i - start);
    }
  }
  return true;
}

bool Writer::Value(const PlistValue& value, size_t indent) {
  Indent(indent);
  if (auto text = std::get_if<std::string>(&value.value)) {
    out_ += "<string>";
    if (!Text(*text)) return false;
    out_ += "</string>\n";
  } else if (auto number = std::get_if<int64_t>(&value.value)) {
    out_ += "<integer>" + std::to_string(*number) + "</integer>\n";
  } else if (auto real = std::get_if<double>(&value.value)) {
    out_ += "<real>";
    if (std::isnan(*real)) {
      out_ += "nan";
    } else if (std::isinf(*real)) {
      out_ += *real > 0 ? "+infinity" : "-infinity";
    } else {
      char digits[32];
      const auto end = std::to_chars(digits, digits + sizeof digits, *real).ptr;  // the shortest that reads back
      out_.append(digits, end);
    }
    out_ += "</real>\n";
  } else if (auto flag = std::get_if<bool>(&value.value)) {
    out_ += *flag ? "<true/>\n" : "<false/>\n";
  } else if (auto data = std::get_if<Data>(&value.value)) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr size_t kLine = 68;  // characters of base64 a line
    out_ += "<data>\n";
    std::string line;
    for (size_t i = 0; i < data->size(); i += 3) {
      const size_t n = std::min<size_t>(3, data->size() - i);
      uint32_t group = uint32_t((*data)[i]) << 16;
      if (n > 1) group |= uint32_t((*data)[i + 1]) << 8;
      if (n > 2) group |= (*data)[i + 2];
      for (size_t k = 0; k < 4; ++k) line += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
      if (line.size() >= kLine || i + 3 >= data->size()) {
        Indent(indent);
        out_ += line;
        out_ += '\n';
        line.clear();
      }
    }
    Indent(indent);
    out_ += "</data>\n";
  } else if (auto array = std::get_if<std::shared_ptr<PlistArray>>(&value.value)) {
    const bool empty = !*array || std::all_of((*array)->begin(), (*array)->end(), [](const PlistValue& item) {
      return item.IsNone();
    });
    if (empty) {
      out_ += "<array/>\n";
      return true;
    }
    out_ += "<array>\n";
    for (const PlistValue& item : **array)
      if (!item.IsNone() && !Value(item, indent + 1)) return false;
    Indent(indent);
    out_ += "</array>\n";
  } else if (auto dict = std::get_if<std::shared_ptr<PlistDictionary>>(&value.value)) {
    const bool empty = !*dict || std::all_of((*dict)->begin(), (*dict)->end(), [](const auto& entry) {
      return entry.second.IsNone();
    });
    if (empty) {
      out_ += "<dict/>\n";
      return true;
    }
    out_ += "<dict>\n";
    for (const auto& [key, item] : **dict) {
      if (item.IsNone()) continue;
      Indent(indent + 1);
      out_ += "<key>";
      if (!Text(key)) return false;
      out_ += "</key>\n";
      if (!Value(item, indent + 1)) return false;
    }
    Indent(indent);
    out_ += "</dict>\n";
  }
  return true;
}

// The depth and the number of values (keys counted) of a value as its list holds it:
// none inside an array or dictionary is left out. Walks no deeper than the limit.
bool Measure(const PlistValue& value, size_t depth, uint64_t* values, std::string* why) {
  if (depth > kMaxPropertyListDepth) return Refuse(why, TooDeep());
  if (++*values > kMaxPropertyListValues) return Refuse(why, TooManyValues());
  if (auto array = std::get_if<std::shared_ptr<PlistArray>>(&value.value)) {
    if (*array)
      for (const PlistValue& item : **array)
        if (!item.IsNone() && !Measure(item, depth + 1, values, why)) return false;
  } else if (auto dict = std::get_if<std::shared_ptr<PlistDictionary>>(&value.value)) {
    if (*dict)
      for (const auto& [key, item] : **dict) {
        if (item.IsNone()) continue;
        if (++*values > kMaxPropertyListValues) return Refuse(why, TooManyValues());
        if (!Measure(item, depth + 1, values, why)) return false;
      }
  }
  return true;
}

}  // namespace

bool Read(std::string_view bytes, PlistValue* out, std::string* why) { return Reader().Read(bytes, out, why); }

bool WithinLimits(const PlistValue& value, std::string* why) {
  if (value.IsNone()) return Refuse(why, "no value to write");
  uint64_t values = 0;
  return Measure(value, 1, &values, why);
}

bool Write(const PlistValue& value, std::string* out, std::string* why) {
  if (!WithinLimits(value, why)) return false;
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  Writer writer(&text);
  if (!writer.Value(value, 0)) return Refuse(why, writer.Refusal());
  text += "</plist>\n";
  *out = std::move(text);
  return true;
}

}  // namespace platform::foundation::plist_xml
