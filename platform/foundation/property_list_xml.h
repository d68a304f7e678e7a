// XML property lists: read with expat, an XML parser, and built into values from its
// events; written as XML that reads back as written. Used by foundation.cpp's readers
// and writers; not part of the stand-in's interface.
#pragma once

#include <string>
#include <string_view>

#include "foundation.h"

namespace platform::foundation::plist_xml {

// Reasons for a refusal that the XML and the binary readers share.
inline constexpr char kNotAPropertyList[] = "not a property list";
inline constexpr char kHoldsNul[] = "the property list holds a NUL character";
inline constexpr char kInternalSubset[] =
    "the property list's document type has declarations of its own (an internal subset)";
inline constexpr char kBadDocumentType[] = "the property list's document type cannot be read";
inline constexpr char kUndefinedEntity[] =
    "the property list refers to an entity XML does not define (only &amp; &lt; &gt; &apos; &quot; and "
    "character references are read)";
inline constexpr char kIntegerOutOfRange[] =
    "the property list holds an integer outside -9223372036854775808 ... 9223372036854775807";
inline constexpr char kRealOutOfRange[] = "the property list holds a real number too large or too small for 64 bits";
std::string TooDeep();
std::string TooManyValues();
std::string UnsupportedEncoding(std::string_view name);

// Reads an XML property list as XML reads it: the encodings UTF-8, UTF-16, ISO-8859-1
// and US-ASCII (any other is refused), entities and character references, character
// data sections, comments and processing instructions; a document type may name an
// external definition, which is never read, and may declare nothing of its own. The
// list's value is the one value in its "plist" element (or its document element, when
// that is a value). A dictionary's key given twice keeps its last value. Dates are
// checked and read as no value. Nesting and the number of values are held to
// kMaxPropertyListDepth and kMaxPropertyListValues. Time and memory grow linearly with
// the size. False with the reason in *why.
bool Read(std::string_view bytes, PlistValue* out, std::string* why);

// The XML form of a value; false with the reason in *why when it holds what an XML
// property list cannot carry (text that is not UTF-8, characters XML does not allow)
// or what its reader would refuse (no value, too deep, too many values).
bool Write(const PlistValue& value, std::string* out, std::string* why);

// Whether the reader would take the value's nesting and number of values: false with
// the reason in *why otherwise (no value at the top counts as nothing to read).
bool WithinLimits(const PlistValue& value, std::string* why);

}  // namespace platform::foundation::plist_xml
