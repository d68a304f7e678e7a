// XML property lists are read as XML reads them (entities, character references,
// encodings, character data sections, comments), their values as their elements say,
// and written so that they read back as they were. What XML or a property list does not
// allow is refused with the reason, never read as something else.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "foundation.h"
#include "test_files.h"

namespace {

namespace foundation = platform::foundation;
using namespace std::string_literals;

// Each reason below is compared whole with the parser's message, so it must match that message
// character for character.
const std::string kNoList = "not a property list";
const std::string kUndefinedEntity =
    "the property list refers to an entity XML does not define (only &amp; &lt; &gt; &apos; &quot; and character "
    "references are read)";
// The bounds quoted are those of int64_t, the type that holds an integer value.
const std::string kOutOfRange = "the property list holds an integer outside -9223372036854775808 ... 9223372036854775807";
const std::string kRealOutOfRange = "the property list holds a real number too large or too small for 64 bits";
const std::string kInternalSubset =
    "the property list's document type has declarations of its own (an internal subset)";
// Builds the refusal for a declared encoding the reader does not take. It quotes the name as the
// document declares it, e.g. "windows-1252".
std::string Unsupported(const std::string& name) {
  return "the property list's encoding \"" + name + "\" is not supported (UTF-8, UTF-16, ISO-8859-1 and US-ASCII are)";
}

// A value as text: strings quoted, data in hex between angle brackets, arrays in square
// brackets and dictionaries in braces, "none" for no value.
std::string Describe(const foundation::PlistValue& value) {
  // Each alternative of the value's variant is tried in turn, and the first that matches decides
  // the form. A value holding none of them falls through to "none", which is how a date shows.
  if (auto text = std::get_if<std::string>(&value.value)) return "\"" + *text + "\"";
  if (auto number = std::get_if<int64_t>(&value.value)) return std::to_string(*number);
  // std::to_chars without a precision writes the shortest form that reads back to the same double.
  // So 0.1 gives "0.1", -0.0 gives "-0" and infinity gives "inf". NaN is spelled out here so that
  // its sign bit cannot change the text.
  if (auto real = std::get_if<double>(&value.value)) {
    if (std::isnan(*real)) return "nan";
    // 32 characters hold any shortest double form, whose longest spelling is about two dozen
    // characters.
    char digits[32];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, *real).ptr);
  }
  if (auto flag = std::get_if<bool>(&value.value)) return *flag ? "true" : "false";
  if (auto data = std::get_if<foundation::Data>(&value.value)) {
    std::string hex = "<";
    // High nibble first, then low: the byte 0x61 becomes "61", so the bytes of "abc" show as
    // <616263>.
    for (uint8_t byte : *data) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
    return hex + ">";
  }
  if (auto array = std::get_if<std::shared_ptr<foundation::PlistArray>>(&value.value)) {
    std::string text = "[";
    // A size above 1 means an item already follows the opening bracket, so a separator goes before
    // every item but the first.
    for (const auto& item : **array) text += (text.size() > 1 ? ", " : "") + Describe(item);
    return text + "]";
  }
  if (auto dict = std::get_if<std::shared_ptr<foundation::PlistDictionary>>(&value.value)) {
    std::string text = "{";
    // Keys are written bare and in the dictionary's own iteration order, so two dictionaries
    // describe alike only if they iterate alike.
    for (const auto& [key, item] : **dict) text += (text.size() > 1 ? ", " : "") + key + ": " + Describe(item);
    return text + "}";
  }
  return "none";
}

// A list of one value, as the writers begin it.
std::string Plist(const std::string& value) {
  // The header and document type are the text the writers put before a value. Each case therefore
  // tests its value inside a document shaped like a written one.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         value + "\n</plist>\n";
}

// Meant for ASCII input only: each byte becomes a two-byte code unit whose other byte is zero. The
// mark is FE FF for big-endian and FF FE for little-endian. For example, "A" big-endian with a
// mark gives FE FF 00 41.
std::string Utf16(const std::string& ascii, bool bigEndian, bool byteOrderMark) {
  std::string out = byteOrderMark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
  // The "s" suffix is needed because "\0" as a plain literal is an empty C string, so the NUL byte
  // would be lost.
  for (char c : ascii) out += bigEndian ? "\0"s + c : std::string(1, c) + '\0';
  return out;
}

// One reading case. Either value names the expected result or, when it is null, reason names the
// expected refusal.
struct Case {
  const char* what;
  std::string document;
  const char* value;   // as Describe gives it; null when the list is refused
  std::string reason;  // why it is refused
};

// Feeds the document's bytes to the parser unchanged. It then checks the described value or, when
// c.value is null, that reading failed with exactly c.reason.
void ExpectRead(const Case& c) {
  SCOPED_TRACE(c.what);
  foundation::PlistValue value;
  std::string why;
  const bool read = foundation::ParsePropertyList(foundation::Data(c.document.begin(), c.document.end()), &value, &why);
  if (c.value) {
    // A failed ASSERT ends only this helper call, so a case that did not read never compares a
    // value it lacks.
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(Describe(value), c.value);
  } else {
    // On an unexpected success, the described value is printed to show what the document was taken
    // for.
    EXPECT_FALSE(read) << Describe(value);
    EXPECT_EQ(why, c.reason);
  }
}

TEST(XmlPropertyLists, EntitiesAndCharacterReferencesAreReadAsXmlDefinesThem) {
  // The uppercase "X" form is refused because XML writes hexadecimal references with a lowercase
  // "x" only. U+1F600 must come out as its four UTF-8 bytes. A raw carriage return, alone or
  // before a line feed, becomes one line feed, while the reference keeps it.
  const Case cases[] = {
      {"the five entities XML defines", Plist("<string>&amp;&lt;&gt;&apos;&quot;</string>"), "\"&<>'\"\""},
      {"decimal and hexadecimal character references", Plist("<string>&#65;&#x42;&#x1F600;</string>"),
       "\"AB\xF0\x9F\x98\x80\""},
      {"a hexadecimal character reference with \"X\"", Plist("<string>&#X43;</string>"), nullptr, kNoList},
      // Matched on their prefix, these read as "&", "<" and ">".
      {"&ampx;", Plist("<string>&ampx;</string>"), nullptr, kUndefinedEntity},
      {"&ltfoo;", Plist("<string>&ltfoo;</string>"), nullptr, kUndefinedEntity},
      {"&gtgt;", Plist("<string>&gtgt;</string>"), nullptr, kUndefinedEntity},
      {"an undefined entity in a key", Plist("<dict><key>&nbsp;</key><true/></dict>"), nullptr, kUndefinedEntity},
      {"an undefined entity without a document type", "<plist><string>&copy;</string></plist>", nullptr,
       kUndefinedEntity},
      {"an undefined entity in a standalone list", "<?xml version=\"1.0\" standalone=\"yes\"?><plist><string>&x;</string></plist>",
       nullptr, kUndefinedEntity},
      {"an \"&\" alone", Plist("<string>a & b</string>"), nullptr, kNoList},
      {"an entity never closed", Plist("<string>&amp</string>"), nullptr, kNoList},
      {"a character reference in an integer", Plist("<integer>&#49;2</integer>"), "12"},
      {"a character reference in data", Plist("<data>YW&#74;j</data>"), "<616263>"},
      {"a character reference in a real", Plist("<real>&#50;.5</real>"), "2.5"},
      {"a character reference to NUL", Plist("<string>&#0;</string>"), nullptr, kNoList},
      {"a character reference to a control character", Plist("<string>&#1;</string>"), nullptr, kNoList},
      {"a character reference to a surrogate", Plist("<string>&#xD800;</string>"), nullptr, kNoList},
      {"a character reference beyond U+10FFFF", Plist("<string>&#x110000;</string>"), nullptr, kNoList},
      {"a character reference to U+FFFE", Plist("<string>&#xFFFE;</string>"), nullptr, kNoList},
      {"a carriage return as a reference, and as it stands (a line feed in XML)",
       Plist("<string>a&#13;b\r\nc\rd</string>"), "\"a\rb\nc\nd\""},
  };
  // Each case runs under its own trace, so a failure names its case.
  for (const Case& c : cases) ExpectRead(c);
}

TEST(XmlPropertyLists, NumbersAreReadWhole) {
  // Integers out of range must be refused, not wrapped or clamped; 9223372036854775808 is one past
  // the int64_t maximum. Hexadecimal is read only without a sign. Infinity spelled as the writer
  // spells it reads back as inf.
  const Case cases[] = {
      {"the largest integer", Plist("<integer>9223372036854775807</integer>"), "9223372036854775807"},
      {"the smallest integer", Plist("<integer>-9223372036854775808</integer>"), "-9223372036854775808"},
      {"an integer of 20 digits (read as -1)", Plist("<integer>99999999999999999999</integer>"), nullptr,
       kOutOfRange},
      {"one above the largest", Plist("<integer>9223372036854775808</integer>"), nullptr, kOutOfRange},
      {"one below the smallest", Plist("<integer>-9223372036854775809</integer>"), nullptr, kOutOfRange},
      {"hexadecimal", Plist("<integer>0x7FFFFFFFFFFFFFFF</integer>"), "9223372036854775807"},
      {"hexadecimal above the largest", Plist("<integer>0x8000000000000000</integer>"), nullptr, kOutOfRange},
      {"white space around an integer", Plist("<integer>\n\t42 </integer>"), "42"},
      {"leading zeros", Plist("<integer>007</integer>"), "7"},
      {"a negative hexadecimal", Plist("<integer>-0x1F</integer>"), nullptr, kNoList},
      {"a plus sign", Plist("<integer>+5</integer>"), nullptr, kNoList},
      {"digits with an underscore", Plist("<integer>1_000</integer>"), nullptr, kNoList},
      {"an integer followed by letters", Plist("<integer>12abc</integer>"), nullptr, kNoList},
      {"an integer of 20 digits followed by a letter", Plist("<integer>99999999999999999999x</integer>"), nullptr,
       kNoList},
      {"a fraction as an integer", Plist("<integer>4.0</integer>"), nullptr, kNoList},
      {"an empty integer", Plist("<integer/>"), nullptr, kNoList},
      {"\"0x\" alone", Plist("<integer>0x</integer>"), nullptr, kNoList},
      {"a real", Plist("<real> -2.5e-3 </real>"), "-0.0025"},
      {"a real as the writer writes infinity", Plist("<array><real>+infinity</real><real>-infinity</real></array>"),
       "[inf, -inf]"},
      {"not a number", Plist("<real>nan</real>"), "nan"},
      {"a real too large", Plist("<real>1e999</real>"), nullptr, kRealOutOfRange},
      {"a hexadecimal real", Plist("<real>0x10</real>"), nullptr, kNoList},
      {"a real with two signs", Plist("<real>+-1</real>"), nullptr, kNoList},
      {"nan with a payload", Plist("<real>nan(1)</real>"), nullptr, kNoList},
      {"an empty real", Plist("<real></real>"), nullptr, kNoList},
  };
  for (const Case& c : cases) ExpectRead(c);
}

TEST(XmlPropertyLists, DataDatesAndBooleansAreChecked) {
  // Base64 data may hold white space anywhere: "YWJjZA==" gives the four bytes 61 62 63 64. A date
  // is checked as a real calendar date with a time (2024-02-29 exists, month 13 does not), yet it
  // carries no value, so it describes as "none".
  const Case cases[] = {
      {"data with white space anywhere", Plist("<data>\n\tYW\nJj\n\tZA==\n</data>"), "<61626364>"},
      {"data padded once", Plist("<data>YWI=</data>"), "<6162>"},
      {"data without its padding", Plist("<data>YWJ</data>"), nullptr, kNoList},
      {"data with a character outside base64", Plist("<data>YWJj!</data>"), nullptr, kNoList},
      {"data after its padding", Plist("<data>YQ==YQ==</data>"), nullptr, kNoList},
      {"data of three padding characters", Plist("<data>Y===</data>"), nullptr, kNoList},
      {"a date (no value of its own)", Plist("<date>2024-02-29T23:59:59Z</date>"), "none"},
      {"a date of month 13", Plist("<date>2024-13-01T00:00:00Z</date>"), nullptr, kNoList},
      {"a date without its time", Plist("<date>2024-01-01</date>"), nullptr, kNoList},
      {"true with white space in it", Plist("<true> </true>"), "true"},
      {"false with text in it", Plist("<false>no</false>"), nullptr, kNoList},
  };
  for (const Case& c : cases) ExpectRead(c);
}

TEST(XmlPropertyLists, TheirEncodingIsTheOneTheyDeclare) {
  // The single byte E9 is valid ISO-8859-1 but neither valid UTF-8 nor US-ASCII. The same body is
  // therefore read or refused by its declared encoding alone, and read as ISO-8859-1 it becomes C3
  // A9.
  const std::string body = "<plist><string>caf\xE9</string></plist>";
  // A UTF-16 declaration in single-byte text is refused because the bytes do not match what is
  // declared. A document after EF BB BF with no declaration is read as UTF-8.
  const Case cases[] = {
      {"ISO-8859-1 (its bytes were kept as they were)", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body,
       "\"caf\xC3\xA9\""},
      {"US-ASCII with a byte above 127", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + body, nullptr, kNoList},
      {"UTF-8 with a byte that is not UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body, nullptr, kNoList},
      {"UTF-8 with an encoded surrogate", "<plist><string>\xED\xA0\x80</string></plist>", nullptr, kNoList},
      {"UTF-8 with an overlong form", "<plist><string>\xC0\xAF</string></plist>", nullptr, kNoList},
      {"UTF-16 declared in bytes of UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><true/></plist>",
       nullptr, kNoList},
      {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body, nullptr,
       Unsupported("windows-1252")},
      {"UTF-32", "<?xml version=\"1.0\" encoding=\"UTF-32\"?><plist><true/></plist>", nullptr, Unsupported("UTF-32")},
      {"UTF-8 after a byte order mark", "\xEF\xBB\xBF<plist><string>caf\xC3\xA9</string></plist>",
       "\"caf\xC3\xA9\""},
      {"UTF-16 little-endian after a byte order mark",
       Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>&#xE9;</string></plist>", false, true),
       "\"\xC3\xA9\""},
      {"UTF-16 big-endian without a byte order mark",
       Utf16("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><plist><dict><key>k</key><true/></dict></plist>", true,
             false),
       "{k: true}"},
      {"UTF-16 holding a NUL character", Utf16("<plist><string>a\0b</string></plist>"s, false, true), nullptr,
       kNoList},
  };
  for (const Case& c : cases) ExpectRead(c);
}

TEST(XmlPropertyLists, ElementsAreWhereAPropertyListHasThem) {
  // The value must be the plist element's only child, while a bare value may itself be the
  // document element. A repeated key keeps its last value, and the empty forms describe as empty
  // strings, arrays, dictionaries and data.
  const Case cases[] = {
      {"two values in the plist element (the first was taken)", Plist("<string>a</string><string>b</string>"),
       nullptr, kNoList},
      {"an empty plist element", "<plist></plist>", nullptr, kNoList},
      {"a value as the document element", "<dict><key>a</key><integer>1</integer></dict>", "{a: 1}"},
      {"a plist element inside a value", Plist("<array><plist><true/></plist></array>"), nullptr, kNoList},
      {"an element a property list does not have", Plist("<array><foo/></array>"), nullptr, kNoList},
      {"an element inside a string", Plist("<string>a<b/>c</string>"), nullptr, kNoList},
      {"text in an array", Plist("<array>x<true/></array>"), nullptr, kNoList},
      {"text in the plist element", "<plist>x<true/></plist>", nullptr, kNoList},
      {"a key without its value", Plist("<dict><key>a</key></dict>"), nullptr, kNoList},
      {"a value without its key", Plist("<dict><string>a</string></dict>"), nullptr, kNoList},
      {"two keys in a row", Plist("<dict><key>a</key><key>b</key><true/></dict>"), nullptr, kNoList},
      {"a key in an array", Plist("<array><key>a</key></array>"), nullptr, kNoList},
      {"a key given twice keeps its last value",
       Plist("<dict><key>a</key><integer>1</integer><key>b</key><true/><key>a</key><integer>2</integer></dict>"),
       "{a: 2, b: true}"},
      {"the empty forms",
       Plist("<array><string/><array/><dict/><data/><dict><key/><string></string></dict></array>"),
       "[\"\", [], {}, <>, {: \"\"}]"},
      {"white space in strings and keys is kept", Plist("<dict><key> k </key><string>\n v\t</string></dict>"),
       "{ k : \"\n v\t\"}"},
      {"attributes are passed over", Plist("<string a=\"1\" b='2'>v</string>"), "\"v\""},
  };
  for (const Case& c : cases) ExpectRead(c);
}

TEST(XmlPropertyLists, MarkupIsWellFormedXml) {
  // Comments and processing instructions vanish from text, and character data sections are taken
  // literally. An internal subset is refused before any entity in it could be declared. The
  // /dev/zero case shows the external definition is never read, since reading that file would
  // never reach an end.
  const Case cases[] = {
      {"comments and processing instructions inside a string",
       Plist("<string>a<!-- c -->b<?x y?>c</string>"), "\"abc\""},
      {"a character data section with markup", Plist("<string>x<![CDATA[<&>]]>y</string>"), "\"x<&>y\""},
      {"a character data section in a key", Plist("<dict><key><![CDATA[a&b]]></key><true/></dict>"), "{a&b: true}"},
      {"a comment between values", Plist("<array><!-- <string>x</string> --><true/></array>"), "[true]"},
      {"a tag closed by another name", Plist("<string>a</key>"), nullptr, kNoList},
      {"\"]]>\" in text", Plist("<string>]]></string>"), nullptr, kNoList},
      {"a list never closed", "<plist><true/>", nullptr, kNoList},
      {"a \"<\" in an attribute value", "<plist a=\"<\"><true/></plist>", nullptr, kNoList},
      {"an attribute given twice", "<plist a=\"1\" a=\"2\"><true/></plist>", nullptr, kNoList},
      {"an element after the document element", Plist("<true/>") + "<plist><true/></plist>", nullptr, kNoList},
      {"text after the document element", Plist("<true/>") + "x", nullptr, kNoList},
      {"a comment holding \"--\"", Plist("<!-- a -- b --><true/>"), nullptr, kNoList},
      {"an XML declaration after a comment", "<!-- x --><?xml version=\"1.0\"?><plist><true/></plist>", nullptr,
       kNoList},
      {"a document type that declares an entity",
       "<!DOCTYPE plist [<!ENTITY a \"b\">]><plist><string>&a;</string></plist>", nullptr, kInternalSubset},
      {"a document type with an empty internal subset", "<!DOCTYPE plist []><plist><true/></plist>", nullptr,
       kInternalSubset},
      {"a document type naming an external definition, never read",
       "<!DOCTYPE plist SYSTEM \"file:///dev/zero\"><plist><true/></plist>", "true"},
      {"an entity of the external definition (it could declare it)",
       "<!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><string>&x;</string></plist>", nullptr,
       kUndefinedEntity},
  };
  for (const Case& c : cases) ExpectRead(c);
}

// Values written as XML read back as they were, whatever text they hold: the markup
// characters, "]]>", carriage returns and line breaks of every kind.
TEST(XmlPropertyLists, WrittenListsReadBackAsTheyWere) {
  pellix_test::TempDir dir;
  foundation::PlistDictionary dict;
  // The key and the value carry every markup character and "]]>", which would end a character data
  // section. They also hold a literal "&amp;", which must come back as those five characters, not
  // as "&".
  dict["markup & <text> ]]> \"quoted\" 'too'"] = "a&b<c>d]]>e&amp;";
  // Per the reading cases, a carriage return written raw reads back as a line feed. These breaks
  // must therefore be written so that they survive.
  dict["line breaks"] = "cr\rlf\ncrlf\r\ntab\t";
  // Holds a two-byte, a four-byte and a three-byte UTF-8 sequence, the last being U+FFFD, which
  // XML allows.
  dict["beyond ASCII"] = "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD";
  // The int64_t extremes check that writing keeps every digit and the sign.
  dict["integers"].value = std::make_shared<foundation::PlistArray>(foundation::PlistArray{
      int64_t(0), int64_t(-5), std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()});
  // -0.0 must keep its sign, 5e-324 is the smallest subnormal double, and the infinities use the
  // writer's own spelling. Describe's shortest form shows any digit lost.
  dict["reals"].value = std::make_shared<foundation::PlistArray>(foundation::PlistArray{
      0.1, -0.0, 1e300, 5e-324, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
  foundation::Data bytes;
  // Every byte value from 0 to 255, followed by data of zero, one and two bytes. In base64 one
  // byte takes "==" padding and two bytes take "=".
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
  dict["data"].value = std::make_shared<foundation::PlistArray>(
      foundation::PlistArray{bytes, foundation::Data{}, foundation::Data{1}, foundation::Data{1, 2}});
  dict["empty"].value = std::make_shared<foundation::PlistArray>(foundation::PlistArray{
      std::string(), true, false});
  foundation::PlistValue root;
  root.value = std::make_shared<foundation::PlistDictionary>(dict);
  const std::string path = dir / "written.plist";
  pellix::FileError error;
  ASSERT_TRUE(foundation::WritePropertyListFile(path, root, false, &error)) << error.message;
  foundation::PlistValue read;
  ASSERT_TRUE(foundation::ReadPropertyListFile(path, &read, &error)) << error.message;
  // Comparing descriptions checks every key and value at once, in iteration order.
  EXPECT_EQ(Describe(read), Describe(root));
  // The line breaks are also checked as raw bytes, where \r, \n and \r\n must each come back
  // unchanged.
  EXPECT_EQ(*read.AsDictionary()->at("line breaks").AsString(), "cr\rlf\ncrlf\r\ntab\t");
}

// Text XML cannot carry is not written (it was, and the list then could not be read,
// or read otherwise); the file that was there stays.
TEST(XmlPropertyLists, TextXmlCannotCarryIsNotWritten) {
  pellix_test::TempDir dir;
  const std::string path = dir / "list.plist";
  // The old contents let each case show that a refused write leaves the file as it was.
  pellix_test::WriteFile(path, "before");
  const struct {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"a control character", "a\x01z", "a string of the property list holds the character U+0001, which XML cannot carry"},
      {"a NUL", "a\0z"s, "a string of the property list holds the character U+0000, which XML cannot carry"},
      {"U+FFFE", "a\xEF\xBF\xBEz", "a string of the property list holds the character U+FFFE, which XML cannot carry"},
      {"bytes that are not UTF-8", "caf\xE9", "a string of the property list is not UTF-8 text"},
      {"an encoded surrogate", "\xED\xA0\x80", "a string of the property list is not UTF-8 text"},
  };
  // Each bad text is tried first as a value under the key "key", then as a key with the value
  // "value". Both are written as XML text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool asKey : {false, true}) {
      foundation::PlistDictionary dict;
      dict[asKey ? c.text : "key"] = asKey ? "value" : c.text;
      foundation::PlistValue root;
      root.value = std::make_shared<foundation::PlistDictionary>(dict);
      pellix::FileError error;
      EXPECT_FALSE(foundation::WritePropertyListFile(path, root, false, &error));
      // The message names the file and the reason only. U+0000, U+0001 and U+FFFE are characters
      // XML forbids even as references.
      EXPECT_EQ(error.message, "cannot write " + path + ": " + c.reason);
      // The file is read after every refusal, so a partial write in any case would show.
      EXPECT_EQ(pellix_test::ReadFile(path), "before");
    }
  }
}

}  // namespace
